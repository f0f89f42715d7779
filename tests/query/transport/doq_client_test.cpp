#include "tamsevo/query/transport/doq_client.h"

#include <gtest/gtest.h>

#include <string>

#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {
namespace {

TEST(DoqClientTest, AMessageTooLongForItsLengthPrefixFailsBeforeAnythingIsSent) {
  // Nothing listens on port 1: a client that tried to connect would fail otherwise.
  auto address = parseResolverAddress("quic://127.0.0.1:1");
  ASSERT_TRUE(address.ok());
  DoqClient client(*address, ResolverOptions{});
  std::string name;
  for (int i = 0; i < 51199; ++i) name += "a.";
  name += "a";
  auto reply = client.exchange(buildHttpsQuery(name));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            "exchanging with quic://127.0.0.1:1: message of 102417 octets is too long for a "
            "stream (at most 65535)");
  (void)client.close();
}

}  // namespace
}  // namespace tamsevo
