#include "tamsevo/map/record_format.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

MapRecord answered() {
  MapRecord record;
  record.subnet = "10.0.0.0/16";
  record.scope = 8;
  record.rcode = "NOERROR";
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

  struct Case {
    const char* name;
    MapRecord record;
    std::string json;
    std::string csv;
  } cases[] = {
      {"answered", answered(),
       R"({"subnet":"10.0.0.0/16","scope":8,"rcode":"NOERROR","answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "10.0.0.0/16,8,NOERROR,192.0.2.1 192.0.2.10,60,2,3,,"},
      {"failed", failed,
       R"({"subnet":"2001:db8::/48","scope":null,"rcode":null,"answers":[],"ttl":null,"attempts":3,"ms":null,"inferred":null,"error":"exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout"})",
       "2001:db8::/48,,,,,3,,,exchanging with 127.0.0.1:53 over udp: read udp: i/o timeout"},
      {"inferred", inferred,
       R"({"subnet":"10.10.0.0/16","scope":8,"rcode":"NOERROR","answers":["192.0.2.1","192.0.2.10"],"ttl":60,"attempts":0,"ms":null,"inferred":"10.0.0.0/16","error":null})",
       "10.10.0.0/16,8,NOERROR,192.0.2.1 192.0.2.10,60,0,,10.0.0.0/16,"},
      {"no answers, no scope", empty,
       R"({"subnet":"10.0.0.0/16","scope":null,"rcode":"NXDOMAIN","answers":[],"ttl":null,"attempts":2,"ms":3,"inferred":null,"error":null})",
       "10.0.0.0/16,,NXDOMAIN,,,2,3,,"},
      {"awkward text", awkward,
       "{\"subnet\":\"10.0.0.0/16\",\"scope\":null,\"rcode\":null,\"answers\":[],\"ttl\":null,"
       "\"attempts\":1,\"ms\":null,\"inferred\":null,\"error\":\"dialing 127.0.0.1:53, "
       "\\\"first\\\"\\nsecond \xef\xbf\xbd\"}",
       "10.0.0.0/16,,,,,1,,,\"dialing 127.0.0.1:53, \"\"first\"\"\nsecond \xff\""},
  };
  EXPECT_EQ(recordsPreamble(RecordFormat::JsonLines), "");
  EXPECT_EQ(recordsPreamble(RecordFormat::Csv),
            "subnet,scope,rcode,answers,ttl,attempts,ms,inferred,error\n");
  for (const Case& c : cases) {
    EXPECT_EQ(recordLine(c.record, RecordFormat::JsonLines), c.json + "\n") << c.name;
    EXPECT_EQ(recordLine(c.record, RecordFormat::Csv), c.csv + "\n") << c.name;
  }
}

}  // namespace
}  // namespace tamsevo
