// DNS messages behind their two-octet length prefix on a byte stream: one write per frame, reads
// whole or one octet at a time, a peer that ends the stream part-way, and a message too long;
// and the same over a real TCP stream on loopback, whose errors name the connection.
#include "tamsevo/query/transport/net/dns_stream_frame.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/net/tcp_stream.h"
#include "tests/query/transport/net/memory_stream.h"

namespace tamsevo {
namespace {

// A deadline no test here reaches: every read has its octets or its end waiting.
SteadyTime soon() {
  return deadlineAfter(std::chrono::seconds(5));
}

std::vector<uint8_t> message(size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

std::vector<uint8_t> prefixed(size_t announced, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(announced >> 8),
                              static_cast<uint8_t>(announced & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(StreamFrameTest, LengthPrefixOrError) {
  const std::vector<uint8_t> largest(65535, 0xAB);
  auto framed = lengthPrefixed(largest);
  ASSERT_TRUE(framed.ok());
  EXPECT_EQ(framed->size(), 65537u);
  EXPECT_EQ((*framed)[0], 0xFF);
  EXPECT_EQ((*framed)[1], 0xFF);
  EXPECT_EQ((*framed)[2], 0xAB);

  const std::vector<uint8_t> tooLong(102417, 0);
  auto refused = lengthPrefixed(tooLong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "message of 102417 octets is too long for a stream (at most 65535)");
}

TEST(StreamFrameTest, WritesPrefixAndMessageInOneWrite) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{300}, size_t{65535}}) {
    SCOPED_TRACE(length);
    MemoryStream stream({}, 1, true);
    ASSERT_TRUE(writeFrame(stream, message(length), soon()).ok());
    EXPECT_EQ(stream.writes, 1u);
    EXPECT_EQ(stream.written, prefixed(length, message(length)));
  }
}

TEST(StreamFrameTest, AMessageTooLongIsRefusedBeforeAnyWrite) {
  MemoryStream stream({}, 1, true);
  Status sent = writeFrame(stream, message(65536), soon());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(),
            "message of 65536 octets is too long for a stream (at most 65535)");
  EXPECT_EQ(stream.writes, 0u);
}

TEST(StreamFrameTest, ReadsOneFrame) {
  struct Case {
    const char* name;
    std::vector<uint8_t> incoming;
    size_t chunk;       // octets per read
    bool endsAfter;     // the peer ends the stream after incoming; else it falls silent
    const char* error;  // nullptr: the frame's message is message(expected)
    size_t expected;
    bool replyBegan;
    bool timeout;
  };
  const std::vector<uint8_t> frame = prefixed(300, message(300));
  const std::vector<uint8_t> cutInBody(frame.begin(), frame.begin() + 100);
  const Case cases[] = {
      {"whole", frame, 65536, false, nullptr, 300, true, false},
      {"one octet at a time", frame, 1, false, nullptr, 300, true, false},
      {"empty message", prefixed(0, {}), 1, true, nullptr, 0, true, false},
      {"largest message", prefixed(65535, message(65535)), 4096, false, nullptr, 65535, true,
       false},
      {"ended before anything", {}, 1, true, "EOF", 0, false, false},
      {"ended inside the prefix", {0x01}, 1, true, "unexpected EOF", 0, false, false},
      // As plain DNS over TCP has always reported it: the body's own read found nothing.
      {"ended right after the prefix", prefixed(300, {}), 1, true, "EOF", 0, true, false},
      {"ended inside the message", cutInBody, 1, true, "unexpected EOF", 0, true, false},
      {"silent inside the message", cutInBody, 7, false, "read: i/o timeout", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.incoming, c.chunk, c.endsAfter);
    bool replyBegan = false;
    auto got = readFrame(stream, soon(), &replyBegan);
    EXPECT_EQ(replyBegan, c.replyBegan);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().isTimeout(), c.timeout);
      EXPECT_EQ(stream.closedByPeer(), c.endsAfter);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, message(c.expected));
    if (c.chunk == 1) {
      EXPECT_EQ(stream.reads, c.incoming.size());
    }
  }
}

TEST(StreamFrameTest, ReadsBackToBackFramesWithoutTakingTheNext) {
  std::vector<uint8_t> incoming = prefixed(3, message(3));
  const std::vector<uint8_t> second = prefixed(5, message(5));
  incoming.insert(incoming.end(), second.begin(), second.end());
  MemoryStream stream(incoming, 1, true);
  auto first = readFrame(stream, soon());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, message(3));
  auto next = readFrame(stream, soon());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, message(5));
  EXPECT_FALSE(readFrame(stream, soon()).ok());
}

// A connected pair of TCP sockets on loopback: ours non-blocking as dial makes it, the peer's
// blocking.
struct LoopbackPair {
  UniqueSocket ours;
  UniqueSocket peer;
};

LoopbackPair loopbackPair() {
  UniqueSocket listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(listen(listener.get(), 1), 0);
  EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  SocketAddress endpoint;
  std::memcpy(endpoint.raw(), &address, sizeof address);
  endpoint.length = sizeof address;
  auto ours = dial(SocketKind::Tcp, {endpoint}, {DialLimit::Kind::Deadline, soon()});
  EXPECT_TRUE(ours.ok());
  LoopbackPair pair{ours.ok() ? std::move(*ours) : UniqueSocket(),
                    UniqueSocket(accept(listener.get(), nullptr, nullptr))};
  return pair;
}

TEST(TcpStreamTest, FramesCrossALoopbackConnection) {
  LoopbackPair pair = loopbackPair();
  ASSERT_GE(pair.peer.get(), 0);
  TcpStream stream(std::move(pair.ours));
  ASSERT_TRUE(writeFrame(stream, message(300), soon()).ok());
  std::vector<uint8_t> got(302);
  ASSERT_EQ(recv(pair.peer.get(), got.data(), got.size(), MSG_WAITALL), 302);
  EXPECT_EQ(got, prefixed(300, message(300)));

  const std::vector<uint8_t> reply = prefixed(40, message(40));
  ASSERT_EQ(send(pair.peer.get(), reply.data(), reply.size(), 0), 42);
  auto read = readFrame(stream, soon());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, message(40));
  EXPECT_FALSE(stream.closedByPeer());
}

TEST(TcpStreamTest, APeerThatClosesMidFrameEndsTheReadNamingTheConnection) {
  LoopbackPair pair = loopbackPair();
  ASSERT_GE(pair.peer.get(), 0);
  TcpStream stream(std::move(pair.ours));
  const std::vector<uint8_t> cut = {0x00, 0x28, 1, 2, 3};
  ASSERT_EQ(send(pair.peer.get(), cut.data(), cut.size(), 0), 5);
  (void)pair.peer.reset();
  bool replyBegan = false;
  auto read = readFrame(stream, soon(), &replyBegan);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(replyBegan);
  const std::string& text = read.error().message();
  EXPECT_TRUE(text.starts_with("read tcp 127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with(": unexpected EOF")) << text;
  EXPECT_NE(text.find("->127.0.0.1:"), std::string::npos) << text;
  EXPECT_TRUE(stream.closedByPeer());
}

}  // namespace
}  // namespace tamsevo
