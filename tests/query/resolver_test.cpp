// The encrypted clients' failures that need no server: their error texts, the password hidden in
// every text and log line, and how often a DNS-over-HTTPS exchange repeats a timed-out request.
#include "tamsevo/query/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/resolver.h"
#include "tests/log/log_capture.h"

namespace tamsevo {
namespace {

// Collects the run log's messages for the length of a test.
class LogCapture : public ::testing::Test {
 protected:
  testing_log::LogCapture capture_;
  std::vector<std::string>& lines_ = capture_.writes();
};

// A loopback port with nothing listening on it.
uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::unique_ptr<ResolverClient> open(const std::string& address, int64_t timeout) {
  ResolverOptions options;
  options.timeout = timeout;
  auto parsed = parseResolverAddress(address);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? openResolverClient(*parsed, options) : nullptr;
}

using EncryptedClientTest = LogCapture;

TEST_F(EncryptedClientTest, TimedOutRequestsRepeatOnlyOnAnExistingHttpClient) {
  // A negative time-out fails every request at once, without a packet.
  auto client = open("https://user:hunter2@127.0.0.1:8443/dns-query?x=1", -1);
  ASSERT_TRUE(client);
  const dns::Message query = buildHttpsQuery("example.com");
  const std::string error =
      "requesting https://user:xxxxx@127.0.0.1:8443/dns-query: dial tcp 127.0.0.1:8443: i/o "
      "timeout";
  const std::string line =
      "ERROR response received addr=https://user:xxxxx@127.0.0.1:8443/dns-query "
      "proto=tcp status=\"" +
      error + "\"\n";
  // The first exchange makes its client: one request. Later ones find it there: three each.
  const size_t expectedLines[] = {1, 4, 7};
  for (size_t total : expectedLines) {
    auto reply = client->exchange(query);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), error);
    EXPECT_TRUE(reply.error().isTimeout());
    EXPECT_EQ(lines_.size(), total);
  }
  for (const std::string& logged : lines_) EXPECT_EQ(logged, line);
  EXPECT_TRUE(client->close().ok());
}

TEST_F(EncryptedClientTest, ConnectionFailuresNameTheAddressWithoutThePassword) {
  struct Case {
    const char* name;
    std::string address;
    int64_t timeout;
    std::string error;
    bool timedOut;
  };
  const std::string port = std::to_string(closedPort());
  const Case cases[] = {
      {"https refused", "https://u:hunter2@127.0.0.1:" + port + "/q", 1,
       "requesting https://u:xxxxx@127.0.0.1:" + port + "/q: dial tcp 127.0.0.1:" + port +
           ": connect: connection refused",
       false},
      {"tls refused", "tls://127.0.0.1:" + port, 1,
       "dialing 127.0.0.1:" + port + " over tcp: dial tcp 127.0.0.1:" + port +
           ": connect: connection refused",
       false},
      {"tls out of time", "tls://[::1]", -1,
       "dialing [::1]:853 over tcp: dial tcp [::1]:853: i/o timeout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto client = open(c.address, c.timeout);
    ASSERT_TRUE(client);
    auto reply = client->exchange(buildHttpsQuery("example.com"));
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().message().starts_with(c.error)) << reply.error().message();
    EXPECT_EQ(reply.error().message().find("hunter2"), std::string::npos);
    EXPECT_EQ(reply.error().isTimeout(), c.timedOut);
    // Only a time-out writes the client's own line.
    ASSERT_EQ(lines_.size(), c.timedOut ? 1u : 0u);
    if (c.timedOut) {
      EXPECT_EQ(lines_[0], "ERROR response received addr=tls://[::1]:853 proto=tcp status=\"" +
                               reply.error().message() + "\"\n");
    }
    EXPECT_TRUE(client->close().ok());
  }
}

}  // namespace
}  // namespace tamsevo
