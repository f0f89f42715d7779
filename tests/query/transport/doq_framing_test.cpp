// DNS-over-QUIC framing: the query's frame for each protocol, and the reply read from a whole
// stream with the faults a server can commit.
#include "tamsevo/query/transport/doq_framing.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamsevo {
namespace {

const std::vector<uint8_t> kMessage = {0x00, 0x00, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<uint8_t> prefixed(size_t announced, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(announced >> 8),
                              static_cast<uint8_t>(announced & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(DoqFramingTest, FramingFollowsTheChosenProtocol) {
  EXPECT_EQ(doqFraming("doq"), DoqFraming::LengthPrefixed);
  for (const char* draft : {"doq-i00", "dq", "doq-i02"}) {
    EXPECT_EQ(doqFraming(draft), DoqFraming::ToEndOfStream) << draft;
  }
  EXPECT_EQ(*doqQueryFrame(kMessage, DoqFraming::LengthPrefixed), prefixed(12, kMessage));
  EXPECT_EQ(*doqQueryFrame(kMessage, DoqFraming::ToEndOfStream), kMessage);
}

TEST(DoqFramingTest, ReplyStreams) {
  const std::vector<uint8_t> once = prefixed(12, kMessage);
  std::vector<uint8_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  const std::vector<uint8_t> huge(65536, 0x5a);
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    DoqFraming framing;
    const char* error;  // nullptr: the message is kMessage (or the whole stream)
  } cases[] = {
      {"prefixed message", prefixed(12, kMessage), DoqFraming::LengthPrefixed, nullptr},
      {"whole stream", kMessage, DoqFraming::ToEndOfStream, nullptr},
      {"empty stream", {}, DoqFraming::LengthPrefixed, "the reply stream ended without a message"},
      {"empty draft stream",
       {},
       DoqFraming::ToEndOfStream,
       "the reply stream ended without a message"},
      {"half a prefix",
       {0x00},
       DoqFraming::LengthPrefixed,
       "the reply stream ended inside the length prefix"},
      {"FIN before the whole length", prefixed(20, kMessage), DoqFraming::LengthPrefixed,
       "the reply stream ended after 12 of 20 octets of the message"},
      {"a second message", twice, DoqFraming::LengthPrefixed,
       "the reply stream carries 14 octets after the message"},
      {"draft reply too long", huge, DoqFraming::ToEndOfStream,
       "the reply is longer than 65535 octets: 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = doqReplyMessage(c.stream, c.framing);
    if (c.error != nullptr) {
      ASSERT_FALSE(message.ok());
      EXPECT_EQ(message.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(message.ok()) << message.error().message();
    EXPECT_EQ(std::vector<uint8_t>(message->begin(), message->end()), kMessage);
  }
}

TEST(DoqFramingTest, ErrorCodesByName) {
  EXPECT_EQ(doqErrorName(0), "DOQ_NO_ERROR");
  EXPECT_EQ(doqErrorName(2), "DOQ_PROTOCOL_ERROR");
  EXPECT_EQ(doqErrorName(0x42), "0x42");
}

}  // namespace
}  // namespace tamsevo
