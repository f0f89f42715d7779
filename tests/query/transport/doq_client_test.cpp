#include "tamsevo/query/transport/doq_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {
namespace {

TEST(DoqClientTest, AMessageTooLongForItsLengthPrefixFailsBeforeAnythingIsSent) {
  // Nothing listens on port 1: a client that tried to connect would fail otherwise.
  auto address = parseResolverAddress("quic://127.0.0.1:1");
  ASSERT_TRUE(address.ok());
  DoqClient client(*address, ResolverOptions{});
  // A name is refused at 255 wire octets, so the query grows by its EDNS options instead.
  dns::Message query = buildHttpsQuery("example.test");
  dns::Record opt;
  opt.Hdr = {".", dns::kTypeOpt, 4096, 0, 0};
  const dns::RawOption big{65001, std::vector<uint8_t>(40000, 0x61)};
  opt.Fields.emplace_back(std::vector<dns::EdnsOption>{big});
  query.Extra.push_back(opt);  // twice: one record's data holds at most 65,535 octets
  query.Extra.push_back(opt);
  auto wire = dns::pack(query);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  ASSERT_GT(wire->size(), 65535u);
  auto reply = client.exchange(query);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "exchanging with quic://127.0.0.1:1: message of " +
                                         std::to_string(wire->size()) +
                                         " octets is too long for a stream (at most 65535)");
  (void)client.close();
}

}  // namespace
}  // namespace tamsevo
