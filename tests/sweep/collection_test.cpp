/*
 * Checks how addresses are gathered from stored DNS replies and reported through the log, and the
 * order of the subnet grid. Tests put replies into a shared list, then run the collection and the
 * final report, or ask for an early report instead, and compare the captured log text exactly. The
 * reply list, the address list and two flags outlive a test, so the fixture resets them before
 * each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsevo/sweep/report.h"
#include "tamsevo/sweep/sweep.h"
#include "tests/log/log_capture.h"

namespace tamsevo {
namespace {

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    allReplies.lock()->clear();
    collectionBegun.store(false);
    nonDuplicateIPs.lock()->clear();
    ech.store(false);
  }

  // Appends one reply per call, so the order of calls is the order in which the collection meets
  // the answers. In each answer the first text is read for IP version 4, the second for 6.
  static void addReply(std::vector<DnsAnswer> answers) {
    DnsResponse response;
    response.Response = true;
    response.Answer = std::move(answers);
    allReplies.lock()->push_back(std::move(response));
  }

  testing_log::LogCapture capture_;
};

TEST_F(CollectionTest, EmptyListReportsNoAddressesWhateverEch) {
  // Set so that the expected text proves the ECH line is left out when the list is empty.
  ech.store(true);
  resultsShocase();
  EXPECT_EQ(capture_.text(), "\nNo IPs FOUND\n\n");
}

TEST_F(CollectionTest, LogsEveryAnswerMarksRepeatsAndSortsBytewise) {
  addReply({{"9.9.9.9", ""}, {"10.0.0.1", ""}});
  addReply({{"10.0.0.1", ""}});
  ech.store(true);
  collectAddresses(4);
  resultsShocase();
  EXPECT_EQ(capture_.text(),
            "9.9.9.9\n10.0.0.1\n10.0.0.1\nDuplicate found!\n"
            "\n---------------------IPs FOUND---------------------\n\n"
            "10.0.0.1\n9.9.9.9\n"
            "\nECH: true\n\n");
}

TEST_F(CollectionTest, NonAddressAnswersCollectAsTheEmptyText) {
  // A CNAME in front of the addresses reduces to empty texts: an empty line, listed once, first.
  addReply({{"", ""}, {"192.0.2.7", ""}});
  addReply({{"", ""}, {"192.0.2.7", ""}});
  collectAddresses(4);
  resultsShocase();
  EXPECT_EQ(capture_.text(),
            "\n192.0.2.7\n\nDuplicate found!\n192.0.2.7\nDuplicate found!\n"
            "\n---------------------IPs FOUND---------------------\n\n"
            "\n192.0.2.7\n"
            "\nECH: false\n\n");
}

TEST_F(CollectionTest, IpVersionPicksTheFieldAndOtherValuesCollectNothing) {
  addReply({{"192.0.2.7", ""}, {"", "2001:db8::1"}});
  collectAddresses(6);
  EXPECT_EQ(*nonDuplicateIPs.lock(), (std::vector<std::string>{"", "2001:db8::1"}));

  // Without this the version 6 results would still be listed, hiding that version 5 adds nothing.
  nonDuplicateIPs.lock()->clear();
  capture_.writes().clear();
  collectAddresses(5);
  resultsShocase();
  EXPECT_EQ(capture_.text(), "\nNo IPs FOUND\n\n");
}

TEST_F(CollectionTest, EarlyReportHoldsTheRepliesGatheredSoFar) {
  // Before the collection: the distinct addresses so far, sorted, without per-address lines.
  addReply({{"9.9.9.9", ""}, {"10.0.0.1", ""}});
  addReply({{"10.0.0.1", ""}});
  ech.store(true);
  reportSoFar(4);
  EXPECT_EQ(capture_.text(),
            "\n---------------------IPs FOUND---------------------\n\n"
            "10.0.0.1\n9.9.9.9\n"
            "\nECH: true\n\n");
}

TEST_F(CollectionTest, EarlyReportLeavesTheCollectionItsWork) {
  // Once the collection has begun, the report shows what it has added so far and no more.
  addReply({{"192.0.2.7", ""}});
  collectAddresses(4);
  addReply({{"192.0.2.8", ""}});
  // Drops the per-address line logged by the collection, leaving only the report to compare.
  capture_.writes().clear();
  reportSoFar(4);
  EXPECT_EQ(capture_.text(),
            "\n---------------------IPs FOUND---------------------\n\n"
            "192.0.2.7\n"
            "\nECH: false\n\n");

  // With no answers yet, or another IP version than 4 or 6: the report for no addresses.
  SetUp();
  capture_.writes().clear();
  reportSoFar(4);
  addReply({{"192.0.2.7", ""}});
  reportSoFar(5);
  EXPECT_EQ(capture_.text(), "\nNo IPs FOUND\n\n\nNo IPs FOUND\n\n");
}

// Both octets run from 0 to 250 in tens, 26 values each, so 26 * 26 = 676. Entry 26 * a + b is
// 10a.10b.0.0/16: 675 = 26 * 25 + 25 gives 250.250.
TEST(SubnetGridTest, CoversTheGridSecondOctetFastest) {
  std::vector<std::string> grid = subnetGrid();
  ASSERT_EQ(grid.size(), 676u);
  EXPECT_EQ(grid[0], "0.0.0.0/16");
  EXPECT_EQ(grid[1], "0.10.0.0/16");
  EXPECT_EQ(grid[25], "0.250.0.0/16");
  EXPECT_EQ(grid[26], "10.0.0.0/16");
  EXPECT_EQ(grid[675], "250.250.0.0/16");
}

}  // namespace
}  // namespace tamsevo
