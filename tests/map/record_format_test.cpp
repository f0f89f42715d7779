#include "tamsevo/map/record_format.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

// A record of the run the cases share: its domain, resolver and type.
MapRecord ofRun(const char* subnet) {
  MapRecord record;
  record.domain = "www.example.test";
  record.resolver = "tls://127.0.0.1:853";
  record.type = "A";
  record.subnet = subnet;
  return record;
}

MapRecord answered() {
  MapRecord record = ofRun("10.0.0.0/16");
  record.ecs = EcsEcho::kEchoed;
  record.echo = "10.0.0.0/16/8";
  record.scope = 8;
  record.rcode = "NOERROR";
  record.cname = {"www.cdn.test.", "edge.cdn.test."};
  record.answers = {"192.0.2.1", "192.0.2.10"};
  record.ttl = 60;
  record.attempts = 2;
  record.ms = 3;
  return record;
}

TEST(RecordFormatTest, LinesOfEachFormat) {
  MapRecord failed = ofRun("2001:db8::/48");
  failed.type = "AAAA";
  failed.attempts = 3;
  failed.error = "exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout";
  MapRecord inferred = answered();
  inferred.subnet = "10.10.0.0/16";
  inferred.attempts = 0;
  inferred.ms.reset();
  inferred.inferred = "10.0.0.0/16";
  MapRecord checked = answered();
  checked.subnet = "10.20.0.0/16";
  checked.check = "10.0.0.0/16";
  checked.agrees = false;
  MapRecord refined = answered();
  refined.subnet = "10.0.1.0/24";
  refined.parent = "10.0.0.0/16";
  MapRecord awkward = ofRun("10.0.0.0/16");  // CSV quoting; JSON escapes and bad UTF-8
  awkward.attempts = 1;
  awkward.error = "dialing 127.0.0.1:53, \"first\"\nsecond \xff";
  MapRecord mismatch = ofRun("10.0.0.0/16");
  mismatch.attempts = 1;
  mismatch.ecs = EcsEcho::kMismatch;
  mismatch.echo = "1.2.3.0/24/8";
  mismatch.error = "the reply's client subnet 1.2.3.0/24/8 is not the one asked";
  MapRecord empty = answered();
  empty.rcode = "NXDOMAIN";
  empty.answers.clear();
  empty.cname.clear();
  empty.ttl.reset();
  empty.scope.reset();
  empty.ecs = EcsEcho::kAbsent;
  empty.echo.reset();

  const std::string json = R"({"domain":"www.example.test","resolver":"tls://127.0.0.1:853",)";
  const std::string csv = "www.example.test,tls://127.0.0.1:853,";
  struct Case {
    const char* name;
    MapRecord record;
    std::string json;  // after the domain and the resolver
    std::string csv;   // likewise
  } cases[] = {
      {"answered", answered(),
       R"("type":"A","subnet":"10.0.0.0/16","parent":null,"check":null,"agrees":null,"ecs":"echoed","echo":"10.0.0.0/16/8","scope":8,"rcode":"NOERROR","cname":["www.cdn.test.","edge.cdn.test."],"answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "A,10.0.0.0/16,,,,echoed,10.0.0.0/16/8,8,NOERROR,www.cdn.test. edge.cdn.test.,192.0.2.1 "
       "192.0.2.10,60,2,3,,"},
      {"failed", failed,
       R"("type":"AAAA","subnet":"2001:db8::/48","parent":null,"check":null,"agrees":null,"ecs":null,"echo":null,"scope":null,"rcode":null,"cname":[],"answers":[],"ttl":null,"attempts":3,"ms":null,"inferred":null,"error":"exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout"})",
       "AAAA,2001:db8::/48,,,,,,,,,,,3,,,exchanging with 127.0.0.1:53 over udp: read udp: i/o "
       "timeout"},
      {"inferred", inferred,
       R"("type":"A","subnet":"10.10.0.0/16","parent":null,"check":null,"agrees":null,"ecs":"echoed","echo":"10.0.0.0/16/8","scope":8,"rcode":"NOERROR","cname":["www.cdn.test.","edge.cdn.test."],"answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":0,"ms":null,"inferred":"10.0.0.0/16","error":null})",
       "A,10.10.0.0/16,,,,echoed,10.0.0.0/16/8,8,NOERROR,www.cdn.test. edge.cdn.test.,192.0.2.1 "
       "192.0.2.10,60,0,,10.0.0.0/16,"},
      {"a check of a scope claim", checked,
       R"("type":"A","subnet":"10.20.0.0/16","parent":null,"check":"10.0.0.0/16","agrees":false,"ecs":"echoed","echo":"10.0.0.0/16/8","scope":8,"rcode":"NOERROR","cname":["www.cdn.test.","edge.cdn.test."],"answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "A,10.20.0.0/16,,10.0.0.0/16,false,echoed,10.0.0.0/16/8,8,NOERROR,www.cdn.test. "
       "edge.cdn.test.,192.0.2.1 192.0.2.10,60,2,3,,"},
      {"a refined cell", refined,
       R"("type":"A","subnet":"10.0.1.0/24","parent":"10.0.0.0/16","check":null,"agrees":null,"ecs":"echoed","echo":"10.0.0.0/16/8","scope":8,"rcode":"NOERROR","cname":["www.cdn.test.","edge.cdn.test."],"answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "A,10.0.1.0/24,10.0.0.0/16,,,echoed,10.0.0.0/16/8,8,NOERROR,www.cdn.test. "
       "edge.cdn.test.,192.0.2.1 192.0.2.10,60,2,3,,"},
      {"no answers, no option", empty,
       R"("type":"A","subnet":"10.0.0.0/16","parent":null,"check":null,"agrees":null,"ecs":"absent","echo":null,"scope":null,"rcode":"NXDOMAIN","cname":[],"answers":[],"ttl":null,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "A,10.0.0.0/16,,,,absent,,,NXDOMAIN,,,,2,3,,"},
      {"another network's reply", mismatch,
       R"("type":"A","subnet":"10.0.0.0/16","parent":null,"check":null,"agrees":null,"ecs":"mismatch","echo":"1.2.3.0/24/8","scope":null,"rcode":null,"cname":[],"answers":[],"ttl":null,"attempts":1,"ms":null,"inferred":null,"error":"the reply's client subnet 1.2.3.0/24/8 is not the one asked"})",
       "A,10.0.0.0/16,,,,mismatch,1.2.3.0/24/8,,,,,,1,,,the reply's client subnet 1.2.3.0/24/8 "
       "is not the one asked"},
      {"awkward text", awkward,
       "\"type\":\"A\",\"subnet\":\"10.0.0.0/16\",\"parent\":null,\"check\":null,\"agrees\":null,"
       "\"ecs\":null,\"echo\":null,\"scope\":null,\"rcode\":null,\"cname\":[],\"answers\":[],"
       "\"ttl\":null,\"attempts\":1,\"ms\":null,\"inferred\":null,\"error\":\"dialing "
       "127.0.0.1:53, \\\"first\\\"\\nsecond \xef\xbf\xbd\"}",
       "A,10.0.0.0/16,,,,,,,,,,,1,,,\"dialing 127.0.0.1:53, \"\"first\"\"\nsecond \xff\""},
  };
  EXPECT_EQ(recordsPreamble(RecordFormat::JsonLines), "");
  EXPECT_EQ(recordsPreamble(RecordFormat::Csv),
            "domain,resolver,type,subnet,parent,check,agrees,ecs,echo,scope,rcode,cname,answers,"
            "ttl,attempts,ms,inferred,error\n");
  for (const Case& c : cases) {
    EXPECT_EQ(recordLine(c.record, RecordFormat::JsonLines), json + c.json + "\n") << c.name;
    EXPECT_EQ(recordLine(c.record, RecordFormat::Csv), csv + c.csv + "\n") << c.name;
  }
}

}  // namespace
}  // namespace tamsevo
