// Asks a plain DNS resolver one query per line of standard input and prints each reply's JSON
// text, through the project's own query builder, plain client and JSON writer. A line is
// "NAME TYPE" (a recursive query like the HTTPS-record query, of that TYPE) or "NAME ecs SUBNET"
// (the address query with its client-subnet option). Every query carries the ID 4660, so the
// output is the same from run to run. A failed exchange prints "error: " and its text.
//
//   tamsevo_kinds_probe 127.0.0.1:5300 < queries.txt
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/transport/plain_client.h"

namespace {

constexpr uint16_t kProbeId = 4660;

tamsevo::Result<tamsevo::dns::Message> queryOf(const std::string& line) {
  std::istringstream words(line);
  std::string name, kind, subnet;
  words >> name >> kind >> subnet;
  if (kind == "ecs") return tamsevo::buildAddressQuery(name, 4, subnet);
  tamsevo::dns::Message query = tamsevo::buildHttpsQuery(name);
  query.Question.front().Qtype = static_cast<uint16_t>(std::stoul(kind));
  return query;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESOLVER < queries\n", argv[0]);
    return 2;
  }
  auto address = tamsevo::parseResolverAddress(argv[1]);
  if (!address.ok()) {
    std::fprintf(stderr, "%s\n", address.error().message().c_str());
    return 2;
  }
  tamsevo::ResolverOptions options;
  options.timeout = 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto query = queryOf(line);
    if (!query.ok()) {
      std::printf("error: %s\n", query.error().message().c_str());
      continue;
    }
    query->Id = kProbeId;
    tamsevo::PlainClient client(*address, options);
    auto reply = client.exchange(*query);
    if (!reply.ok()) {
      std::printf("error: %s\n", reply.error().message().c_str());
      continue;
    }
    auto json = tamsevo::renderJson(&*reply);
    std::printf("%s\n", json.ok() ? json->c_str() : ("error: " + json.error().message()).c_str());
  }
  return 0;
}
