#include "tamsevo/map/shard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tamsevo {
namespace {

ShardDescription described() {
  ShardDescription description;
  description.part = {3, 8};
  description.format = RecordFormat::Csv;
  description.type = "AAAA";
  description.domains = {"www.example.test", "map.example.test"};
  description.resolvers = {"127.0.0.1:53", "tls://127.0.0.1:853"};
  description.runs = gridOfText("2001:db8::/32/40")->interleaved(2, 8).runs();
  description.refine = 48;
  description.ednsSize = 1400;
  return description;
}

std::string written(const std::string& text) {
  // Named after the test: tests may run at once, each in a process of its own.
  const std::string records = ::testing::TempDir() + "tamsevo-shard-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::ofstream(shardDescriptionPath(records)) << text;
  return records;
}

TEST(ShardTest, PartsOfText) {
  EXPECT_EQ(shardOfText("3/8")->number, 3u);
  EXPECT_EQ(shardOfText("3/8")->count, 8u);
  for (const char* bad : {"0/8", "9/8", "3", "3/", "/8", "-1/8", "3/8/1", " 3/8", "3/8x", ""}) {
    EXPECT_FALSE(shardOfText(bad).ok()) << bad;
  }
}

TEST(ShardTest, DescriptionReadBackAsWritten) {
  const ShardDescription description = described();
  const std::string records = written(shardDescriptionText(description));
  auto read = readShardDescription(records);
  std::filesystem::remove(shardDescriptionPath(records));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->part.number, 3u);
  EXPECT_EQ(read->part.count, 8u);
  EXPECT_EQ(runDifference(*read, description), std::nullopt);
  EXPECT_EQ(shardDescriptionText(*read), shardDescriptionText(description));
}

TEST(ShardTest, EachDifferenceNamed) {
  struct Case {
    const char* what;
    std::function<void(ShardDescription&)> change;
  };
  const Case cases[] = {
      {"the number of shards", [](ShardDescription& d) { d.part.count = 4; }},
      {"the format", [](ShardDescription& d) { d.format = RecordFormat::JsonLines; }},
      {"the type", [](ShardDescription& d) { d.type = "A"; }},
      {"the domains", [](ShardDescription& d) { std::swap(d.domains[0], d.domains[1]); }},
      {"the resolvers", [](ShardDescription& d) { d.resolvers.pop_back(); }},
      {"the grid", [](ShardDescription& d) { d.runs.back().count += 1; }},
      {"the grid", [](ShardDescription& d) { d.defaultGrid = true; }},
      {"--refine", [](ShardDescription& d) { d.refine.reset(); }},
      {"--edns-size", [](ShardDescription& d) { d.ednsSize = 1232; }},
  };
  for (const Case& c : cases) {
    ShardDescription other = described();
    c.change(other);
    EXPECT_EQ(runDifference(described(), other), std::optional<std::string>(c.what));
  }
  // Another shard of the same run is no difference.
  ShardDescription other = described();
  other.part.number = 1;
  EXPECT_EQ(runDifference(described(), other), std::nullopt);
}

TEST(ShardTest, UnusableDescriptionsRefused) {
  const std::string good = shardDescriptionText(described());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const std::string& text :
       {replaced("\"tamsevo-map shard\":1", "\"tamsevo-map shard\":2"),
        replaced("\"shard\":3", "\"shard\":9"), replaced("\"format\":\"csv\"", "\"format\":\"x\""),
        replaced("\"2001:db8:200::/40\"", "\"2001:db8:200::1/40\""), good.substr(0, 40)}) {
    const std::string records = written(text);
    auto read = readShardDescription(records);
    std::filesystem::remove(shardDescriptionPath(records));
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.error().message().find("not a shard description"), std::string::npos)
        << read.error().message();
  }
  auto missing = readShardDescription("/nonexistent/tamsevo-shard");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("--shard"), std::string::npos);
}

}  // namespace
}  // namespace tamsevo
