// Reading replies: the read cursor, what unpack accepts at the edges, and malformed replies
// that must fail cleanly with a "dns: " error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/dns_response.h"
#include "tamsevo/query/message/wire.h"
#include "tests/query/message/hex_octets.h"

namespace tamsevo {
namespace {

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A label of n octets "x" in hex.
std::string labelHex(int n) {
  // Two digits and the terminating null fill the buffer, which is enough for n from 0 to 255. A
  // label takes n + 1 octets on the wire: labelHex(63) is "3f" followed by 63 times "78".
  char length[3];
  std::snprintf(length, sizeof length, "%02x", n);
  return length + repeated("78", n);
}

// Because a later read cannot clear a fault, code can read several fields in a row and test ok()
// once afterwards. The zeros it got in between are placeholders, not data.
TEST(WireReaderTest, FirstFaultSticksAndLaterReadsYieldZero) {
  const uint8_t data[] = {0x12, 0x34, 0x56};
  dns::WireReader in(data);
  EXPECT_EQ(in.u16(), 0x1234);
  EXPECT_EQ(in.u16(), 0);  // one octet left
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.reason(), "overflow unpacking uint16");
  // The octet that is left is not handed out after the fault, and the reason stays the first.
  EXPECT_EQ(in.u8(), 0);
  EXPECT_TRUE(in.bytes(1).empty());
  EXPECT_EQ(in.u32(), 0u);
  EXPECT_EQ(in.reason(), "overflow unpacking uint16");
}

TEST(WireReaderTest, LimitBoundsReads) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  dns::WireReader in(data);
  // setLimit returns the limit it replaces, here the end of the six octets, so a nested range can
  // be read and the outer one put back afterwards.
  size_t outer = in.setLimit(2);
  EXPECT_EQ(in.rest().size(), 2u);
  // rest() has handed out both octets below the limit and moved past them. The 0 is therefore the
  // value of a failed read; the first octet of the data is 1.
  EXPECT_EQ(in.u8(), 0);
  EXPECT_FALSE(in.ok());
  // The fault in the first reader sticks, so the good path needs a new one. The saved outer limit
  // fits it as well, since both read the same six octets.
  dns::WireReader again(data);
  again.setLimit(4);
  // A read that ends exactly at the limit is not a fault.
  EXPECT_EQ(again.u32(), 0x01020304u);
  again.setLimit(outer);
  EXPECT_EQ(again.u16(), 0x0506);
  EXPECT_TRUE(again.ok());
}

TEST(WireWriterTest, BigEndianAndPatch) {
  dns::WireWriter out;
  out.u8(0xAB);
  out.u16(0);
  out.u32(0x01020304);
  // The position counts octets from the start of the output: 0xAB is at 0 and the two zero octets
  // at 1 and 2. The patch overwrites those two in place, so the four octets behind them do not
  // move.
  out.patchU16(1, 0xCDEF);
  EXPECT_EQ(out.take(), hexOctets("ab cdef 01020304"));
}

// A header is six 16-bit fields: id, flags, then the counts of questions, answers, authority and
// additional records. What follows it starts at offset 12, so the pointer c00c refers to the first
// name after the header. Spaces in the hex text only group the octets for the reader.
TEST(UnpackTest, MalformedRepliesFail) {
  // Header with one question / one answer / one additional record, and nothing else.
  const std::string oneQuestion = "0001 8180 0001 0000 0000 0000";
  const std::string oneAnswer = "0001 8180 0000 0001 0000 0000";
  const std::string oneExtra = "0001 8180 0000 0000 0000 0001";
  // A chain of 130 pointers inside opaque record data, each to the one before it, and an owner
  // name that starts at the last of them.
  std::string pointerChain = "0001 8180 0000 0002 0000 0000 00 ff00 0001 00000000 0105 00";
  // The header takes offsets 0 to 11 and the first record's fields 12 to 22, so its data starts at
  // 23 with a root octet. The pointers follow at 24, 26 and so on; the first refers to 23, the
  // next to 24. The data length 0x0105 is 261: one root octet and 130 pointers of two octets. The
  // chain does end at the root and each step goes backwards, so it is the number of pointers that
  // gets it refused.
  for (int i = 0; i < 130; ++i) {
    char pointer[8];
    // The two top bits mark a pointer and the other 14 hold the offset. Changing the octets before
    // the chain means changing 23 and 24 here too.
    std::snprintf(pointer, sizeof pointer, "%04x", 0xC000 | (i == 0 ? 23 : 24 + 2 * (i - 1)));
    pointerChain += pointer;
  }
  // 0x11a is 282, which is 24 + 2 * 129, the place of the last pointer in the chain.
  pointerChain += "c11a 0001 0001 00000000 0000";
  // Pointers must refer to an earlier place. At offset 12, c00c refers to itself and c00e to 14,
  // ahead of it, so both are bad. That rule alone does not stop every loop: in "01 61 c00c" the
  // pointer sits at 14 and refers back to 12, where the same label leads to it again, hence the
  // separate "loop" error.
  struct Case {
    const char* name;
    // Record and option lengths bound the reads inside them, even where the message goes on. The
    // name "0161 00" in a record of length 2 loses its closing root octet to that bound and fails.
    // The opposite is refused as well: an A record of length 5 has one octet left after its
    // address. The name of 256 octets is 3 * 64 + 63 + 1, one over the limit.
    std::string wire;
    // Kept to a fragment that tells the intended fault from others, since a wire damaged in one
    // place could also be refused for a different reason.
    const char* reason;  // a part of the error text
  } cases[] = {
      {"header cut short", "0001 8180 0001", "header"},
      {"question counted but missing", oneQuestion, "ends before the question section"},
      {"second question missing", "0001 8180 0002 0000 0000 0000 00 0001 0001",
       "ends before the question section"},
      {"answer counted but missing", "0001 8180 0000 0002 0000 0000 00 0001 0001 00000000 0000",
       "ends before the answer section"},
      {"authority counted but missing", "0001 8180 0000 0000 0001 0000",
       "ends before the authority section"},
      {"additional counted but missing", oneExtra, "ends before the additional section"},
      {"truncated reply cut inside a record", "0001 8380 0000 0002 0000 0000 00 0001 0001 0000",
       "overflow"},
      {"pointer outside the message", oneQuestion + "ffff 0001 0001", "bad compression pointer"},
      {"pointer chain without end", pointerChain, "too many compression pointers"},
      {"pointer to itself", oneQuestion + "c00c 0001 0001", "bad compression pointer"},
      {"pointer forward", oneQuestion + "c00e 0001 0001 00", "bad compression pointer"},
      {"pointer loop through a label", oneQuestion + "01 61 c00c 0001 0001", "loop"},
      {"pointer chain back into itself", oneQuestion + "01 61 c00e 0001 0001 c00c",
       "bad compression pointer"},
      {"pointer cut in half", oneQuestion + "c0", "overflow unpacking domain name"},
      {"label type 01", oneQuestion + "41 61 00 0001 0001", "bad label type"},
      {"label type 10", oneQuestion + "81 61 00 0001 0001", "bad label type"},
      {"name over 255 octets",
       oneQuestion + repeated(labelHex(63), 3) + labelHex(62) + "00 0001 0001", "255"},
      {"name runs past the end", oneQuestion + "05 6162", "overflow unpacking domain name"},
      {"question cut short", oneQuestion + "00 0001", "overflow unpacking uint16"},
      {"record header cut short", oneAnswer + "00 0001 0001 0000", "overflow unpacking uint32"},
      {"rdlength past the end", oneAnswer + "00 0001 0001 00000000 0004 c000", "bad rdlength"},
      {"rdlength past the end by one", oneAnswer + "00 0001 0001 00000000 0005 c0000201",
       "bad rdlength"},
      {"A longer than its fields", oneAnswer + "00 0001 0001 00000000 0005 c000020101",
       "bad rdlength"},
      {"A cut inside its field", oneAnswer + "00 0001 0001 00000000 0002 c000", "overflow"},
      {"name in rdata runs past rdlength", oneAnswer + "00 0005 0001 00000000 0002 0161 00",
       "overflow unpacking domain name"},
      {"character-string past rdlength", oneAnswer + "00 0010 0001 00000000 0002 0561", "overflow"},
      {"svcb keys decreasing",
       oneAnswer + "00 0041 0001 00000000 0010 0001 00 0003 0002 01bb 0001 0003 026832",
       "strictly increasing"},
      {"svcb key repeated",
       oneAnswer + "00 0041 0001 00000000 000f 0001 00 0003 0002 01bb 0003 0002 01bb",
       "strictly increasing"},
      {"svcb key 65535", oneAnswer + "00 0041 0001 00000000 0007 0001 00 ffff 0000", "65535"},
      {"svcb value past the record",
       oneAnswer + "00 0041 0001 00000000 0009 0001 00 0003 0004 01bb", "overflow"},
      {"port of 3 octets", oneAnswer + "00 0041 0001 00000000 000a 0001 00 0003 0003 01bb00",
       "svcb key 3"},
      {"port without value", oneAnswer + "00 0041 0001 00000000 0007 0001 00 0003 0000",
       "svcb key 3"},
      {"no-default-alpn with a value",
       oneAnswer + "00 0041 0001 00000000 0008 0001 00 0002 0001 00", "svcb key 2"},
      {"ipv4hint of 5 octets",
       oneAnswer + "00 0041 0001 00000000 000c 0001 00 0004 0005 c000020101", "svcb key 4"},
      {"ipv4hint empty", oneAnswer + "00 0041 0001 00000000 0007 0001 00 0004 0000", "svcb key 4"},
      {"ipv6hint of 4 octets", oneAnswer + "00 0041 0001 00000000 000b 0001 00 0006 0004 c0000201",
       "svcb key 6"},
      {"alpn id past its value", oneAnswer + "00 0041 0001 00000000 0009 0001 00 0001 0002 0368",
       "svcb key 1"},
      {"mandatory of odd length", oneAnswer + "00 0041 0001 00000000 000a 0001 00 0000 0003 000100",
       "svcb key 0"},
      {"option past the record", oneExtra + "00 0029 1000 00000000 0006 000a 0008 0102",
       "overflow"},
      {"option header cut", oneExtra + "00 0029 1000 00000000 0002 000a", "overflow"},
      {"client subnet family 3", oneExtra + "00 0029 1000 00000000 0008 0008 0004 0003 0000",
       "bad address family"},
      {"client subnet prefix 33", oneExtra + "00 0029 1000 00000000 0008 0008 0004 0001 2100",
       "bad netmask"},
      {"client subnet scope 129", oneExtra + "00 0029 1000 00000000 0008 0008 0004 0002 0081",
       "bad netmask"},
      {"client subnet address too long",
       oneExtra + "00 0029 1000 00000000 000d 0008 0009 0001 2000 0102030405", "too long"},
      {"client subnet family 0 with a prefix",
       oneExtra + "00 0029 1000 00000000 0008 0008 0004 0000 0800", "family 0"},
      {"client subnet cut short", oneExtra + "00 0029 1000 00000000 0007 0008 0003 000110",
       "client subnet"},
      {"expire of 2 octets", oneExtra + "00 0029 1000 00000000 0006 0009 0002 0001",
       "bad option 9"},
      {"keepalive of 3 octets", oneExtra + "00 0029 1000 00000000 0007 000b 0003 000100",
       "bad option 11"},
      {"long-lived query cut short", oneExtra + "00 0029 1000 00000000 000a 0001 0006 000100020003",
       "bad option 1: value too short"},
      {"update lease without data", oneExtra + "00 0029 1000 00000000 0004 0002 0000",
       "bad option 2: value too short"},
      {"extended error of one octet", oneExtra + "00 0029 1000 00000000 0005 000f 0001 00",
       "bad option 15"},
      {"update lease of 6 octets", oneExtra + "00 0029 1000 00000000 000a 0002 0006 000000010000",
       "bad option 2"},
      {"type bitmap windows out of order",
       oneAnswer + "00 002f 0001 00000000 0007 00 01 01 40 00 01 40", "out of order"},
      {"type bitmap empty window", oneAnswer + "00 002f 0001 00000000 0003 00 00 00",
       "window length"},
      {"type bitmap window over 32 octets",
       oneAnswer + "00 002f 0001 00000000 0024 00 00 21" + repeated("ff", 33), "window length"},
      {"NSEC3 salt longer than the data",
       oneAnswer + "00 0032 0001 00000000 0007 01 00 000a 05 abcd", "overflow"},
      {"APL family 3", oneAnswer + "00 002a 0001 00000000 0005 0003 08 01 0a",
       "APL address family"},
      {"APL address with a trailing zero octet",
       oneAnswer + "00 002a 0001 00000000 0006 0001 10 02 0a00", "extra APL"},
      {"APL bits beyond the prefix", oneAnswer + "00 002a 0001 00000000 0006 0001 08 02 0a14",
       "beyond the prefix"},
      {"ANY with data", oneAnswer + "00 00ff 0001 00000000 0001 00", "bad rdlength"},
  };
  // A new case should break one rule and keep its other lengths and counts right, or an earlier
  // check may refuse it and the expected reason will not appear.
  for (const Case& c : cases) {
    auto reply = dns::unpack(hexOctets(c.wire));
    ASSERT_FALSE(reply.ok()) << c.name;
    const std::string& text = reply.error().message();
    // rfind with position 0 can match only at the very start, so this tests for the prefix.
    EXPECT_EQ(text.rfind("dns: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
  }
}

TEST(UnpackTest, NamesAtTheirLimits) {
  const std::string oneQuestion = "0001 8180 0001 0000 0000 0000";
  // 3 labels of 63, one of 61 and the root: exactly 255 octets.
  auto longest = dns::unpack(
      hexOctets(oneQuestion + repeated(labelHex(63), 3) + labelHex(61) + "00 0001 0001"));
  ASSERT_TRUE(longest.ok()) << longest.error().message();
  // The text has no length octets but a dot after each label, which comes to 3 * 64 + 62 = 254.
  // One more octet in the last label gives the 256-octet name refused in the table above.
  EXPECT_EQ(longest->Question.at(0).Name.size(), 254u);

  // A chain of pointers, each to the name before it, builds a.a.a.a.a.a.a.a.test.
  std::string wire = "0001 8180 0008 0000 0000 0000 04 74657374 00 0001 0001";
  int previous = 12;
  for (int i = 0; i < 7; ++i) {
    // The first question takes 10 octets from offset 12: six for the name "test" with its root,
    // four for type and class. Each later one takes 8, so they start at 22, 30, 38 and so on up to
    // 70. All of these offsets fit in the pointer's low octet, which is why "c0" can be fixed in
    // the format.
    int here = 12 + 10 + i * 8;
    char text[32];
    std::snprintf(text, sizeof text, "01 61 c0%02x 0001 0001", previous);
    wire += text;
    previous = here;
  }
  auto chained = dns::unpack(hexOctets(wire));
  ASSERT_TRUE(chained.ok()) << chained.error().message();
  ASSERT_EQ(chained->Question.size(), 8u);
  // Seven rounds put seven "a" labels in front of "test", and reading the last name follows seven
  // pointers.
  EXPECT_EQ(chained->Question.back().Name, "a.a.a.a.a.a.a.test.");
}

TEST(UnpackTest, SizeLimit) {
  // A zero header counts no entries, and the remaining octets are ignored as trailing. The content
  // is thus valid at either size, and the one extra octet below is what causes the refusal.
  std::vector<uint8_t> largest(65535, 0);
  EXPECT_TRUE(dns::unpack(largest).ok());
  std::vector<uint8_t> tooLarge(65536, 0);
  auto reply = dns::unpack(tooLarge);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message().rfind("dns: ", 0), 0u);
}

// A reply must hold every entry its header counts, unless it is truncated (TC set) and ends
// between two entries; octets after the last counted entry are ignored.
TEST(UnpackTest, CountsTruncationAndTrailingOctets) {
  // A complete A record of 15 octets with the root as owner. Appending it whole makes the message
  // end between two entries, the one place where a truncated reply may stop.
  const std::string record = "00 0001 0001 00000000 0004 c0000201";
  struct Case {
    const char* name;
    std::string wire;
    bool ok;
    // Compared for accepted replies alone. The flags 8380 and 8180 differ in the bit 0x0200, which
    // is TC; the first two cases show that later sections, and even the question, may then be
    // absent.
    size_t answers;
  } cases[] = {
      {"truncated, one of two answers", "0001 8380 0000 0002 0000 0003" + record, true, 1},
      {"truncated, header alone", "0001 8380 0001 0002 0000 0000", true, 0},
      {"not truncated, one of two answers", "0001 8180 0000 0002 0000 0000" + record, false, 0},
      {"every entry and trailing octets", "0001 8180 0000 0001 0000 0000" + record + "00ff", true,
       1},
      {"header alone, nothing counted", "0001 8180 0000 0000 0000 0000", true, 0},
  };
  for (const Case& c : cases) {
    auto reply = dns::unpack(hexOctets(c.wire));
    ASSERT_EQ(reply.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(reply->Answer.size(), c.answers) << c.name;
    }
  }
}

// The code has 12 bits: the low four come from the header flags, here 2, and the upper eight from
// the top octet of an OPT record's TTL. The last OPT has 01 there, giving 0x01 << 4 | 2 = 0x12;
// the first would have given 0x52. The payload size follows the same choice: the class field
// 0x04d0 is 1232, not 0x0200. The TTL field itself keeps its bits after unpacking.
TEST(UnpackTest, RcodeTakesTheLastOptRecord) {
  auto reply =
      dns::unpack(hexOctets("0001 8182 0000 0000 0000 0002"
                            "00 0029 0200 05000000 0000"
                            "00 0029 04d0 01000000 0000"));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Rcode, 0x12);
  EXPECT_EQ(dns::udpPayloadSize(*reply), 1232);
  EXPECT_EQ(reply->Extra.at(1).Hdr.Ttl, 0x01000000u);
}

// A number without a known name is written as TYPE and its decimal value, as for 0, 54 and 65535.
TEST(UnpackTest, TypeText) {
  struct Case {
    uint16_t type;
    const char* want;
  } cases[] = {{1, "A"},     {28, "AAAA"},        {65, "HTTPS"},  {23, "NSAP-PTR"},
               {41, "OPT"},  {252, "AXFR"},       {32769, "DLV"}, {54, "TYPE54"},
               {0, "TYPE0"}, {65535, "TYPE65535"}};
  for (const Case& c : cases) EXPECT_EQ(dns::typeText(c.type), c.want);
}

// Replies of several shapes: records of many kinds, names compressed through pointer chains,
// an authority section, and an OPT record last.
std::vector<std::vector<uint8_t>> wholeReplies() {
  // In the second reply the CNAME's data starts at offset 36, or 0x24, and holds "01 62 c00e": the
  // label b and a pointer to "test" at 14. The two A records name their owner with c024, so
  // reading it goes through record data and then a second pointer. The tests below rely on TC
  // being clear in these flags and on nothing following the last counted entry; otherwise a
  // shorter prefix could be a valid reply.
  return {
      hexOctets("1234 8180 0001 0003 0000 0001"
                "01 61 04 74657374 00 0041 0001"
                "c00c 0041 0001 0000012c 002d 0001 00 0001 0003 026832 0004 0004 c0000201"
                "0005 0003 010203 0006 0010 20010db8000000000000000000000001"
                "c00c 0010 0001 0000012c 0006 05 68656c6c6f"
                "c00c 002f 0001 0000012c 0007 c00c 00 03 40 01 02"
                "00 0029 04d0 00000000 0013 0008 0006 0001 10 10 0a14 000f 0005 0012 616263"),
      hexOctets("0001 8180 0001 0003 0000 0000"
                "01 61 04 74657374 00 0001 0001"
                "c00c 0005 0001 0000003c 0004 01 62 c00e"
                "c024 0001 0001 0000003c 0004 c0000201"
                "c024 0001 0001 0000003c 0004 c0000202"),
      hexOctets("0002 8183 0001 0000 0001 0000"
                "01 78 04 74657374 00 001c 0001"
                "c00e 0006 0001 0000012c 001a 02 6e73 c00e 0a 686f73746d6173746572 c00e"
                "00000001 00000e10"),
  };
}

// Every prefix of a whole reply is refused with a "dns: " error: no reply is taken from part of
// a message.
TEST(UnpackTest, EveryPrefixOfAReplyFails) {
  for (const std::vector<uint8_t>& reply : wholeReplies()) {
    auto whole = dns::unpack(reply);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // Starts with the empty message and stops one octet short of the whole, which has just been
    // shown to unpack.
    for (size_t length = 0; length < reply.size(); ++length) {
      auto part = dns::unpack(std::span(reply).first(length));
      ASSERT_FALSE(part.ok()) << "prefix of " << length << " of " << reply.size();
      EXPECT_EQ(part.error().message().rfind("dns: ", 0), 0u) << part.error().message();
    }
  }
}

// Every single-octet change of a reply either unpacks into a message whose JSON text renders and
// reads back, or fails with a "dns: " error.
TEST(UnpackTest, DamagedRepliesNeverMisbehave) {
  // A fatal assertion returns from the lambda alone, so after a failure the loops below go on with
  // the remaining damaged replies.
  auto check = [](const std::vector<uint8_t>& wire, const std::string& what) {
    auto message = dns::unpack(wire);
    if (!message.ok()) {
      EXPECT_EQ(message.error().message().rfind("dns: ", 0), 0u) << what;
      return;
    }
    auto json = renderJson(&*message);
    ASSERT_TRUE(json.ok()) << what << ": " << json.error().message();
    // Without a callback and with exceptions off, a syntax error gives a discarded value, so bad
    // JSON is reported together with the octet that led to it.
    EXPECT_FALSE(nlohmann::json::parse(*json, nullptr, false).is_discarded()) << what;
    EXPECT_TRUE(readDnsResponse(*json).ok()) << what;
  };
  for (const std::vector<uint8_t>& reply : wholeReplies()) {
    for (size_t at = 0; at < reply.size(); ++at) {
      // Eight values are tried at each offset instead of all 256. Several sit at the borders of a
      // name's length octet: 0x3f is the longest label, 0x40 and 0x80 start the two refused label
      // types, and 0xc0 starts a pointer. The same values also push counts, lengths and types to
      // small and large extremes.
      for (uint8_t value : {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xc0, 0xff}) {
        // A new copy for each value keeps the damage to one octet. Where the octet already had
        // that value, the undamaged reply is checked.
        std::vector<uint8_t> damaged = reply;
        damaged[at] = value;
        check(damaged, "octet " + std::to_string(at) + " set to " + std::to_string(value));
      }
    }
  }
}

// Unpacking into a message that holds an earlier reply gives what unpacking into a fresh one
// gives, the error text of a failure included: every reply of the table is read over every
// other. The table's replies differ in what reuse could leave behind: more or fewer questions
// and records, names of other lengths, a field of another kind in the same place (an address,
// then a CNAME's name), an OPT record with and without a client-subnet option, of each family,
// and with an option of another code.
TEST(UnpackTest, IntoAMessageHeldGivesWhatAFreshOneGives) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  // The two failing replies matter on both sides of a pair: as the earlier one they may leave a
  // half-filled message behind, and as the later one they show that old content does not alter the
  // error.
  std::vector<Case> cases = {
      {"A with a client-subnet option",
       hexOctets("0001 8180 0001 0001 0000 0001"
                 "03 777777 07 6578616d706c65 04 74657374 00 0001 0001"
                 "c00c 0001 0001 0000003c 0004 c0000209"
                 "00 0029 04d0 00000000 000b 0008 0007 0001 10 08 0a0000")},
      {"two A of a shorter name, no option", hexOctets("0002 8180 0001 0002 0000 0001"
                                                       "01 61 04 74657374 00 0001 0001"
                                                       "c00c 0001 0001 0000003c 0004 c0000201"
                                                       "c00c 0001 0001 0000001e 0004 c0000202"
                                                       "00 0029 04d0 00000000 0000")},
      {"AAAA with an IPv6 option and a cookie",
       hexOctets("0003 8180 0001 0001 0000 0001"
                 "04 6c6f6e67 0b 6578616d706c652d6e6574 00 001c 0001"
                 "c00c 001c 0001 0000012c 0010 20010db8000000000000000000000009"
                 "00 0029 04d0 00000000 0018 000a 0008 0102030405060708"
                 "0008 0008 0002 20 2a 20010db8")},
      {"no OPT record at all", hexOctets("0004 8180 0001 0000 0000 0000 01 61 04 74657374 00"
                                         "0001 0001")},
      {"failed: an answer cut short", hexOctets("0005 8180 0001 0001 0000 0000"
                                                "01 61 04 74657374 00 0001 0001 c00c 0001")},
      {"failed: a bad client-subnet option",
       hexOctets("0006 8180 0000 0000 0000 0001 00 0029 04d0 00000000 0008 0008 0004 0003 00 00")},
  };
  // These share one name, so a trace does not tell which of the three it was.
  for (std::vector<uint8_t>& wire : wholeReplies()) cases.push_back({"whole reply", wire});

  // Nine cases give 81 ordered pairs, since what is left behind depends on which reply came first.
  // A reply is also read over itself.
  for (const Case& before : cases) {
    for (const Case& after : cases) {
      SCOPED_TRACE(std::string(after.name) + " over " + before.name);
      // New for each pair, so nothing but the earlier reply can influence the result. The status
      // of that first unpack is dropped because some of the earlier replies are meant to fail.
      dns::Message held;
      (void)dns::unpack(before.wire, held);
      const Status over = dns::unpack(after.wire, held);
      auto fresh = dns::unpack(after.wire);
      // Must hold before the branch below, which asks both results for an error or both for a
      // message.
      ASSERT_EQ(over.ok(), fresh.ok());
      if (!fresh.ok()) {
        // After a failure the error text is compared and the content of the held message is not,
        // so callers get no promise here about what it contains.
        EXPECT_EQ(over.error().message(), fresh.error().message());
        continue;
      }
      EXPECT_TRUE(held == *fresh);
      // The JSON is compared as well as the messages, so a leftover that the equality operator did
      // not look at would still show up if it is rendered.
      EXPECT_EQ(renderJson(&held).value(), renderJson(&*fresh).value());
    }
  }
}

}  // namespace
}  // namespace tamsevo
