// System resolver discovery from resolver configuration files, and the address chosen from it.
#include "tamsevo/query/address/system_resolvers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/log/test_files.h"

namespace tamsevo {
namespace {

// A private temporary folder holding one configuration file; removed afterwards.
class SystemResolverTest : public ::testing::Test {
 protected:
  // Prepares the paths but creates no file; resolv.conf exists once a test calls write. With an
  // empty dir_, path_ would become "/resolv.conf" in the root folder, so the fatal assertion comes
  // first, and a failed setup skips the test body.
  void SetUp() override {
    dir_ = testing_files::makeTempFolder("tamsevo-resolv-");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/resolv.conf";
  }
  void TearDown() override {
    // With an error code argument a failed removal is reported instead of thrown, so cleanup does
    // not change the test's result.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The temporary stream truncates the file and closes at the end of the statement, so the text is
  // written out before a resolver call reads it, and a second write replaces the first.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // Each endpoint as "ip-octets%zone#port" for compact comparison.
  std::vector<std::string> texts(const std::vector<ResolverEndpoint>& endpoints) {
    std::vector<std::string> out;
    for (const auto& e : endpoints) {
      std::string text;
      for (size_t i = 0; i < e.ip.size(); ++i) text += (i ? "." : "") + std::to_string(e.ip[i]);
      if (!e.zone.empty()) text += "%" + e.zone;
      out.push_back(text + "#" + std::to_string(e.port));
    }
    return out;
  }

  std::string dir_;
  std::string path_;
};

const char* const kLoopback6 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1";

TEST_F(SystemResolverTest, OrderedWithoutDuplicates) {
  write(
      "# generated\n"
      "search example\n"
      "nameserver 192.168.1.1\n"
      "nameserver\t8.8.8.8   # trailing comment\n"
      "nameserver 2001:db8::1\n"
      "; nameserver 1.1.1.1\n"
      "#nameserver 9.9.9.9\n"
      "nameserver 8.8.8.8\n"
      "nameserver ::1\n"
      "nameserver 10.0.0.1;x\n"
      "options ndots:2\n");
  auto endpoints = systemResolvers(path_);
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  EXPECT_EQ(texts(*endpoints),
            (std::vector<std::string>{"8.8.8.8#53", "10.0.0.1#53", "192.168.1.1#53",
                                      std::string(kLoopback6) + "#53",
                                      "32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1#53"}));
  auto address = firstSystemResolver(path_);
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(*address, "8.8.8.8:53");
}

// Entries sort by address, then zone, then port, so eth0 with 5353 precedes eth1 with 53. Entries
// differing in zone or port are not duplicates.
TEST_F(SystemResolverTest, ZonesAndPorts) {
  write(
      "nameserver fe80::1%eth1\n"
      "nameserver [fe80::1%eth0]:5353\n"
      "nameserver fe80::1%eth0\n"
      "nameserver 127.0.0.1:5353\n"
      "nameserver 127.0.0.1\n");
  auto endpoints = systemResolvers(path_);
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  const std::string fe80 = "254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1";
  EXPECT_EQ(texts(*endpoints),
            (std::vector<std::string>{"127.0.0.1#53", "127.0.0.1#5353", fe80 + "%eth0#53",
                                      fe80 + "%eth0#5353", fe80 + "%eth1#53"}));
}

TEST_F(SystemResolverTest, NoneConfiguredGivesLoopback) {
  const char* const contents[] = {"", "search example\n# nameserver 8.8.8.8\n", nullptr};
  for (const char* content : contents) {
    SCOPED_TRACE(content ? content : "no file");
    if (content) write(content);
    // An earlier round has already written resolv.conf, so the missing file needs a name of its
    // own.
    std::string path = content ? path_ : dir_ + "/missing.conf";
    auto endpoints = systemResolvers(path);
    ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
    EXPECT_EQ(texts(*endpoints),
              (std::vector<std::string>{"127.0.0.1#53", std::string(kLoopback6) + "#53"}));
    auto address = firstSystemResolver(path);
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(*address, "127.0.0.1:53");
  }
}

TEST_F(SystemResolverTest, BadEntry) {
  for (const char* entry : {"dns.example", "1.2.3", "01.2.3.4", "::1:99999x", "2001:db8::1::53",
                            "fe80::1%", "[127.0.0.1]:53", "::1]:53"}) {
    SCOPED_TRACE(entry);
    write(std::string("nameserver 8.8.8.8\nnameserver ") + entry + "\n");
    auto endpoints = systemResolvers(path_);
    ASSERT_FALSE(endpoints.ok());
    const std::string& message = endpoints.error().message();
    EXPECT_EQ(message.rfind("system resolvers: ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("address is neither ip, nor ip:port")) << message;
    auto address = firstSystemResolver(path_);
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error().message(), message);
  }
}

TEST_F(SystemResolverTest, UnreadableConfiguration) {
  // A missing file falls back to loopback, but a path that exists and cannot be read as a file is
  // an error.
  auto endpoints = systemResolvers(dir_);  // a folder, not a file
  ASSERT_FALSE(endpoints.ok());
  EXPECT_EQ(endpoints.error().message().rfind("system resolvers: ", 0), 0u);
}

// Hex digits become lower case while the zone keeps its own: FE80 turns into fe80, Eth0 stays. A
// mapped address is written in hex groups here, 1.2 as 0x0102, whereas addressText writes it
// dotted.
TEST_F(SystemResolverTest, FirstIPv6AddressText) {
  struct Case {
    const char* configured;
    const char* address;
  };
  const Case cases[] = {
      {"2001:0DB8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:53"},    // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "[2001:db8:0:0:1::]:53"},      // the longer run
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:53"},  // a lone zero group stays
      {"::", "[::]:53"},
      {"::ffff:1.2.3.4", "[::ffff:102:304]:53"},  // never dotted
      {"FE80::ABCD%Eth0", "[fe80::abcd%Eth0]:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    write(std::string("nameserver ") + c.configured + "\n");
    auto address = firstSystemResolver(path_);
    ASSERT_TRUE(address.ok()) << address.error().message();
    EXPECT_EQ(*address, c.address);
  }
}

}  // namespace
}  // namespace tamsevo
