#include "tamsevo/map/record_format.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

MapRecord answered() {
  MapRecord record;
  record.subnet = "10.0.0.0/16";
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
  MapRecord failed;
  failed.subnet = "2001:db8::/48";
  failed.attempts = 3;
  failed.error = "exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout";
  MapRecord inferred = answered();
  inferred.subnet = "10.10.0.0/16";
  inferred.attempts = 0;
  inferred.ms.reset();
  inferred.inferred = "10.0.0.0/16";
  MapRecord awkward;  // CSV quoting: comma, quote, line break; JSON: escapes and bad UTF-8
  awkward.subnet = "10.0.0.0/16";
  awkward.attempts = 1;
  awkward.error = "dialing 127.0.0.1:53, \"first\"\nsecond \xff";
  MapRecord empty = answered();
  empty.rcode = "NXDOMAIN";
  empty.answers.clear();
  empty.ttl.reset();
  empty.scope.reset();
  empty.cname.clear();
  empty.ecs = EcsEcho::kAbsent;
  empty.echo.reset();
  MapRecord mismatch;
  mismatch.subnet = "10.0.0.0/16";
  mismatch.attempts = 1;
  mismatch.ecs = EcsEcho::kMismatch;
  mismatch.echo = "1.2.3.0/24/8";
  mismatch.error = "the reply's client subnet 1.2.3.0/24/8 is not the one asked";

  struct Case {
    const char* name;
    MapRecord record;
    std::string json;
    std::string csv;
  } cases[] = {
      {"answered", answered(),
       R"({"subnet":"10.0.0.0/16","ecs":"echoed","echo":"10.0.0.0/16/8","scope":8,"rcode":"NOERROR","cname":["www.cdn.test.","edge.cdn.test."],"answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "10.0.0.0/16,echoed,10.0.0.0/16/8,8,NOERROR,www.cdn.test. edge.cdn.test.,192.0.2.1 "
       "192.0.2.10,60,2,3,,"},
      {"failed", failed,
       R"({"subnet":"2001:db8::/48","ecs":null,"echo":null,"scope":null,"rcode":null,"cname":[],"answers":[],"ttl":null,"attempts":3,"ms":null,"inferred":null,"error":"exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout"})",
       "2001:db8::/48,,,,,,,,3,,,exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout"},
      {"inferred", inferred,
       R"({"subnet":"10.10.0.0/16","ecs":"echoed","echo":"10.0.0.0/16/8","scope":8,"rcode":"NOERROR","cname":["www.cdn.test.","edge.cdn.test."],"answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":0,"ms":null,"inferred":"10.0.0.0/16","error":null})",
       "10.10.0.0/16,echoed,10.0.0.0/16/8,8,NOERROR,www.cdn.test. edge.cdn.test.,192.0.2.1 "
       "192.0.2.10,60,0,,10.0.0.0/16,"},
      {"no answers, no option", empty,
       R"({"subnet":"10.0.0.0/16","ecs":"absent","echo":null,"scope":null,"rcode":"NXDOMAIN","cname":[],"answers":[],"ttl":null,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "10.0.0.0/16,absent,,,NXDOMAIN,,,,2,3,,"},
      {"another network's reply", mismatch,
       R"({"subnet":"10.0.0.0/16","ecs":"mismatch","echo":"1.2.3.0/24/8","scope":null,"rcode":null,"cname":[],"answers":[],"ttl":null,"attempts":1,"ms":null,"inferred":null,"error":"the reply's client subnet 1.2.3.0/24/8 is not the one asked"})",
       "10.0.0.0/16,mismatch,1.2.3.0/24/8,,,,,,1,,,the reply's client subnet 1.2.3.0/24/8 is "
       "not the one asked"},
      {"awkward text", awkward,
       "{\"subnet\":\"10.0.0.0/16\",\"ecs\":null,\"echo\":null,\"scope\":null,\"rcode\":null,"
       "\"cname\":[],\"answers\":[],\"ttl\":null,\"attempts\":1,\"ms\":null,\"inferred\":null,"
       "\"error\":\"dialing 127.0.0.1:53, \\\"first\\\"\\nsecond \xef\xbf\xbd\"}",
       "10.0.0.0/16,,,,,,,,1,,,\"dialing 127.0.0.1:53, \"\"first\"\"\nsecond \xff\""},
  };
  EXPECT_EQ(recordsPreamble(RecordFormat::JsonLines), "");
  EXPECT_EQ(recordsPreamble(RecordFormat::Csv),
            "subnet,ecs,echo,scope,rcode,cname,answers,ttl,attempts,ms,inferred,error\n");
  for (const Case& c : cases) {
    EXPECT_EQ(recordLine(c.record, RecordFormat::JsonLines), c.json + "\n") << c.name;
    EXPECT_EQ(recordLine(c.record, RecordFormat::Csv), c.csv + "\n") << c.name;
  }
}

}  // namespace
}  // namespace tamsevo
