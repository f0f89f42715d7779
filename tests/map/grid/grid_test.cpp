/*
 * Checks the grids of subnets that a map asks: built from a text such as CIDR/LEN, from lines of
 * networks, or read from a file. Grids are looked into by index, split into interleaved shares and
 * rebuilt from their runs. Malformed input is checked by its exact message or by the start and end
 * of it. The last test covers the prefix arithmetic of single subnets.
 */
#include "tamsevo/map/grid/grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsevo {
namespace {

TEST(GridTest, SizesAndSubnetsByIndex) {
  struct Case {
    const char* grid;
    size_t size;
    std::vector<std::pair<size_t, const char*>> at;  // index, subnet text
  } cases[] = {
      {"default",
       676,
       {{0, "0.0.0.0/16"}, {1, "0.10.0.0/16"}, {27, "10.10.0.0/16"}, {675, "250.250.0.0/16"}}},
      {"10.0.0.0/8/16", 256, {{0, "10.0.0.0/16"}, {1, "10.1.0.0/16"}, {255, "10.255.0.0/16"}}},
      {"0.0.0.0/0/16", 65536, {{256, "1.0.0.0/16"}, {65535, "255.255.0.0/16"}}},
      {"0.0.0.0/0/20", size_t{1} << 20, {{(size_t{1} << 20) - 1, "255.255.240.0/20"}}},
      {"10.0.0.0/8/13", 32, {{1, "10.8.0.0/13"}, {31, "10.248.0.0/13"}}},
      {"192.0.2.0/24/32", 256, {{255, "192.0.2.255/32"}}},
      {"2001:db8::/32/48", 65536, {{1, "2001:db8:1::/48"}, {65535, "2001:db8:ffff::/48"}}},
      {"2001:db8::/40/44", 16, {{15, "2001:db8:f0::/44"}}},
      {"::/108/128", 1 << 20, {{(1 << 20) - 1, "::f:ffff/128"}}},
      {"::ffff:0:0/96/112", 65536, {{0, "::ffff:0:0/112"}}},  // IPv4-mapped stays IPv6 text
  };
  for (const Case& c : cases) {
    auto grid = gridOfText(c.grid);
    ASSERT_TRUE(grid.ok()) << c.grid << ": " << grid.error().message();
    EXPECT_EQ(grid->size(), c.size) << c.grid;
    EXPECT_EQ(grid->isDefault(), std::string(c.grid) == "default") << c.grid;
    for (const auto& [index, text] : c.at) EXPECT_EQ(grid->at(index).text(), text) << c.grid;
  }
}

TEST(GridTest, UsageErrors) {
  struct Case {
    const char* grid;
    const char* why;  // the end of the message
  } cases[] = {
      {"10.0.0.0/16/8", "LEN is shorter than the CIDR's prefix"},
      {"10.0.0.0/8/33", "LEN is beyond 32"},
      {"::/0/129", "LEN is beyond 128"},
      {"0.0.0.0/0/21", "more than 1048576 subnets"},
      {"2001:db8::/32/64", "more than 1048576 subnets"},
      {"10.0.0.0/8", "not default, CIDR/LEN or @FILE"},
      {"10.0.0.0/8/", "LEN is no number"},
      {"10.0.0.0/8/x", "LEN is no number"},
      {"10.0.0.0/8/-1", "LEN is no number"},
      {"10.0.0.0/8/0016", "LEN is no number"},
      {"10.0.0/8/16", "\"10.0.0/8\" is no network (address/prefix)"},
      {"10.1.2.3/8/8", "10.1.2.3/8 has host bits set (the network is 10.0.0.0/8)"},
      {"somewhere", "not default, CIDR/LEN or @FILE"},
      {"", "not default, CIDR/LEN or @FILE"},
  };
  for (const Case& c : cases) {
    auto grid = gridOfText(c.grid);
    ASSERT_FALSE(grid.ok()) << c.grid;
    const std::string& message = grid.error().message();
    // The message must begin with the whole grid text in quotes, even where the reason after it
    // concerns only the CIDR part.
    EXPECT_EQ(message.rfind("invalid grid \"" + std::string(c.grid) + "\": ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(c.why)) << c.grid << ": " << message;
  }
}

TEST(GridTest, ListsOfLines) {
  // Blank lines, comments, surrounding spaces and a carriage return are skipped, and the last line
  // needs no newline.
  auto grid = gridOfLines(
      "# the test's networks\n"
      "10.0.0.0/16\n"
      "\n"
      "  2001:db8::/48  # trailing comment\r\n"
      "10.0.0.0/16\n"  // a repeat is asked again
      "192.0.2.0/24");
  ASSERT_TRUE(grid.ok()) << grid.error().message();
  ASSERT_EQ(grid->size(), 4u);
  EXPECT_FALSE(grid->isDefault());
  const char* want[] = {"10.0.0.0/16", "2001:db8::/48", "10.0.0.0/16", "192.0.2.0/24"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(grid->at(i).text(), want[i]);

  // One bad line refuses the whole list, and lines are counted from 1. A line holds a plain
  // network, so CIDR/LEN is not accepted here. Control characters are escaped in the message, so
  // they do not reach the terminal.
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.0/16\n10.0.0.0\n", "line 2: \"10.0.0.0\" is no network (address/prefix)"},
      {"10.0.0.0/8/16\n", "line 1: \"10.0.0.0/8/16\" is no network (address/prefix)"},
      {"10.0.0.0/8\n10.1.2.3/8\n",
       "line 2: 10.1.2.3/8 has host bits set (the network is 10.0.0.0/8)"},
      {"\x1b[2J\n", "line 1: \"\\x1b[2J\" is no network (address/prefix)"},
      {"# nothing\n\n", "no subnet in the list"},
      {"", "no subnet in the list"},
  };
  for (const auto& [text, message] : bad) {
    auto failed = gridOfLines(text);
    ASSERT_FALSE(failed.ok()) << text;
    EXPECT_EQ(failed.error().message(), message);
  }
}

TEST(GridTest, MissingFileIsAnError) {
  auto grid = parseGrid("@/nonexistent/tamsevo-grid");
  ASSERT_FALSE(grid.ok());
  EXPECT_NE(grid.error().message().find("/nonexistent/tamsevo-grid"), std::string::npos);
}

TEST(GridTest, InterleavedSharesTakeTurnsAndRebuildFromTheirRuns) {
  // Every share holds the subnets whose index leaves its part, in order; the shares together
  // hold each subnet once; a grid rebuilt from its runs is the same grid.
  const std::string mixed = "10.0.0.0/24\n10.0.1.0/24\n10.0.2.0/24\n192.0.2.0/24\n10.0.3.0/24\n";
  const Grid grids[] = {Grid::defaultGrid(), *gridOfText("10.0.0.0/8/16"),
                        *gridOfText("2001:db8::/32/36"), *gridOfLines(mixed)};
  for (const Grid& grid : grids) {
    for (size_t parts : {1u, 3u, 4u, 7u}) {
      SCOPED_TRACE(grid.at(0).text() + " in " + std::to_string(parts));
      size_t total = 0;
      for (size_t part = 0; part < parts; ++part) {
        const Grid share = grid.interleaved(part, parts);
        total += share.size();
        for (size_t i = 0; i < share.size(); ++i) {
          // For example, part 1 of 3 takes indexes 1, 4, 7 and so on. With 7 parts the list of
          // five networks leaves parts 5 and 6 empty, and such a share must still rebuild without
          // an error.
          ASSERT_EQ(share.at(i), grid.at(part + i * parts)) << part << " " << i;
        }
        auto rebuilt = Grid::ofRuns(share.runs(), false);
        ASSERT_TRUE(rebuilt.ok());
        ASSERT_EQ(rebuilt->size(), share.size());
        for (size_t i = 0; i < share.size(); ++i) EXPECT_EQ(rebuilt->at(i), share.at(i));
      }
      EXPECT_EQ(total, grid.size());
    }
  }
  // A list of consecutive networks is held as one run, as its CIDR/LEN grid is.
  EXPECT_EQ(gridOfLines(mixed)->runs().size(), 3u);
  EXPECT_EQ(Grid::defaultGrid().interleaved(0, 1).size(), 676u);
}

TEST(SubnetTest, SharedBitsAndWithin) {
  auto subnet = [](const char* grid) { return gridOfText(grid)->at(0); };
  const Subnet a = subnet("10.0.0.0/16/16");
  const Subnet b = subnet("10.128.0.0/16/16");
  const Subnet c = subnet("11.0.0.0/16/16");
  // 10.0 and 10.128 agree on the first octet and differ in the next bit, giving 8. The octets 10
  // and 11 differ in their lowest bit, giving 7. A subnet compared with itself shares no more than
  // its prefix of 16.
  EXPECT_EQ(sharedBits(a, b), 8);
  EXPECT_EQ(sharedBits(a, c), 7);
  EXPECT_EQ(sharedBits(a, a), 16);
  EXPECT_EQ(sharedBits(a, subnet("2001:db8::/48/48")), 0);  // families never share
  EXPECT_TRUE(a.within(a.truncated(8)));
  EXPECT_TRUE(b.within(a.truncated(8)));
  EXPECT_FALSE(c.within(a.truncated(8)));
  EXPECT_FALSE(a.truncated(8).within(a));  // a wider network is not inside a narrower one
  EXPECT_EQ(b.truncated(1).text(), "0.0.0.0/1");
}

}  // namespace
}  // namespace tamsevo
