// Access ledger: splitting of older intervals and latest-first overlap queries.
#include "virtual/code/access_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nyra::compile::instructions::InstrId;
using nyra::compile::sync::AccessLedger;
using Access = AccessLedger::Access;

// Builds an access over a closed interval: both start and end are covered. The id is derived from
// the position (position 5 gets id 105), so that Found can check that the two stay together.
Access At(int position, int start, int end) {
  return Access{position, InstrId(100 + position), start, end};
}

// "[start,end]@position" for every entry in address order.
std::string Entries(const AccessLedger& ledger) {
  std::ostringstream out;
  for (const Access& a : ledger) out << "[" << a.start << "," << a.end << "]@" << a.position << " ";
  return out.str();
}

// Runs a query and returns the reported entries in callback order, which differs from the address
// order of Entries. The ledger's return value goes out through hit.
std::string Found(const AccessLedger& ledger, const std::vector<Access>& query, bool* hit) {
  std::ostringstream out;
  *hit = ledger.ForEachOverlapping(query, [&](const Access& a) {
    EXPECT_EQ(a.id, InstrId(100 + a.position));
    out << "[" << a.start << "," << a.end << "]@" << a.position << " ";
  });
  return out.str();
}

TEST(AccessLedger, RecordInsideOlderIntervalSplitsItInThree) {
  AccessLedger ledger;
  ledger.Record(At(0, 10, 19));
  // Addresses 12 to 14 now belong to position 1. What is left of the older interval survives on
  // both sides with its old position, as 10 to 11 and 15 to 19.
  ledger.Record(At(1, 12, 14));
  EXPECT_EQ(Entries(ledger), "[10,11]@0 [12,14]@1 [15,19]@0 ");
}

struct RecordCase {
  const char* name;
  std::vector<Access> records;
  const char* expected;
};

class AccessLedgerRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(AccessLedgerRecord, KeepsOnlyTheLatestAccessPerAddress) {
  AccessLedger ledger;
  for (const Access& a : GetParam().records) ledger.Record(a);
  EXPECT_EQ(Entries(ledger), GetParam().expected);
}

// The records of a row are applied in order, later ones taking addresses from earlier ones. In
// CoversSeveralWhole, 2 to 9 cuts the first entry down to 0 to 1, removes 4 to 7 altogether and
// leaves 10 to 11 of the third.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessLedgerRecord,
    ::testing::Values(
        RecordCase{"SameIntervalTwice", {At(0, 0, 9), At(1, 0, 9)}, "[0,9]@1 "},
        RecordCase{"WiderIntervalSwallowsOlder", {At(0, 5, 5), At(1, 0, 20)}, "[0,20]@1 "},
        RecordCase{"DisjointStaySeparate", {At(0, 0, 9), At(1, 10, 19)}, "[0,9]@0 [10,19]@1 "},
        RecordCase{"EqualNeighboursAreNotMerged", {At(0, 0, 4), At(0, 5, 9)}, "[0,4]@0 [5,9]@0 "},
        RecordCase{"CoversTailOfOneAndHeadOfNext",
                   {At(0, 0, 9), At(1, 10, 19), At(2, 5, 14)},
                   "[0,4]@0 [5,14]@2 [15,19]@1 "},
        RecordCase{"CoversSeveralWhole",
                   {At(0, 0, 3), At(1, 4, 7), At(2, 8, 11), At(3, 2, 9)},
                   "[0,1]@0 [2,9]@3 [10,11]@2 "},
        RecordCase{"StartsInsideLastEntry", {At(0, 0, 9), At(1, 9, 12)}, "[0,8]@0 [9,12]@1 "},
        RecordCase{"EndsOnFirstAddress", {At(0, 5, 9), At(1, 0, 5)}, "[0,5]@1 [6,9]@0 "},
        RecordCase{"SingleWordInside", {At(0, 0, 2), At(1, 1, 1)}, "[0,0]@0 [1,1]@1 [2,2]@0 "}),
    [](const auto& info) { return std::string(info.param.name); });

class AccessLedgerQuery : public ::testing::Test {
 protected:
  // Two adjoining entries with no gap, so that a query around address 9 or 10 tests the exact
  // border.
  void SetUp() override {
    ledger_.Record(At(0, 0, 9));
    ledger_.Record(At(1, 10, 19));
  }
  AccessLedger ledger_;
};

TEST_F(AccessLedgerQuery, IntervalPastTheEndFindsNothing) {
  // hit starts as the opposite of the expected result, so a return value that was not passed on
  // would show.
  bool hit = true;
  EXPECT_EQ(Found(ledger_, {At(5, 20, 30)}, &hit), "");
  EXPECT_FALSE(hit);
}

TEST_F(AccessLedgerQuery, LastAddressFindsOnlyItsEntry) {
  bool hit = false;
  EXPECT_EQ(Found(ledger_, {At(5, 19, 19)}, &hit), "[10,19]@1 ");
  EXPECT_TRUE(hit);
}

TEST_F(AccessLedgerQuery, StraddlingIntervalFindsBothLatestFirst) {
  bool hit = false;
  // The order follows the position, not the address: the entry recorded last is reported first
  // although it lies higher.
  EXPECT_EQ(Found(ledger_, {At(5, 9, 10)}, &hit), "[10,19]@1 [0,9]@0 ");
  EXPECT_TRUE(hit);
}

TEST_F(AccessLedgerQuery, IntervalStartingInsideAnEntryFindsIt) {
  bool hit = false;
  // The entry starts at 0, before the query does, so a search that looked only at entries starting
  // within 3 to 4 would miss it.
  EXPECT_EQ(Found(ledger_, {At(5, 3, 4)}, &hit), "[0,9]@0 ");
}

TEST_F(AccessLedgerQuery, EntryOverlappingTwoQueriesIsReportedTwice) {
  bool hit = false;
  // Reports are made per query interval and are not deduplicated; a caller that needs distinct
  // entries must filter them.
  EXPECT_EQ(Found(ledger_, {At(5, 1, 2), At(5, 4, 5)}, &hit), "[0,9]@0 [0,9]@0 ");
}

TEST(AccessLedger, EmptyLedgerFindsNothing) {
  AccessLedger ledger;
  bool hit = true;
  EXPECT_EQ(Found(ledger, {At(0, 0, 100)}, &hit), "");
  EXPECT_FALSE(hit);
}

TEST(AccessLedger, QueryBeforeTheFirstEntryFindsNothing) {
  AccessLedger ledger;
  ledger.Record(At(0, 10, 19));
  bool hit = true;
  // The query ends at 9, one address short of the entry, which pins the end as inclusive.
  EXPECT_EQ(Found(ledger, {At(1, 0, 9)}, &hit), "");
  EXPECT_FALSE(hit);
}

}  // namespace

namespace {

// Against a per-address model: after every record each address carries the latest
// position that covered it, and a query finds exactly the entries over its addresses.
TEST(AccessLedger, AgreesWithAPerAddressModel) {
  constexpr int kAddresses = 64;
  // A fixed seed and unsigned arithmetic that wraps make the sequence the same on each run, so a
  // failing position can be reproduced.
  std::uint32_t state = 12345;
  const auto next = [&state](int bound) {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(bound));
  };
  AccessLedger ledger;
  std::vector<int> latest(kAddresses, -1);
  for (int position = 0; position < 300; ++position) {
    const int start = next(kAddresses);
    // Keeps the interval within the 64 addresses and at most 12 long. For start 60 the bound is 4,
    // so end is at most 63; as start is at most 63, the bound is at least 1 and the modulo is
    // valid.
    const int end = start + next(std::min(12, kAddresses - start));
    ledger.Record(At(position, start, end));
    for (int a = start; a <= end; ++a) latest[a] = position;

    std::vector<int> covered(kAddresses, -1);
    int previous_end = -1;
    for (const Access& entry : ledger) {
      // Entries must be in ascending order and disjoint. Starting previous_end at -1 allows the
      // first entry to begin at address 0.
      ASSERT_GT(entry.start, previous_end);
      ASSERT_LE(entry.start, entry.end);
      previous_end = entry.end;
      for (int a = entry.start; a <= entry.end; ++a) covered[a] = entry.position;
    }
    // Addresses not yet recorded hold -1 on both sides, so a gap in the ledger is compared as well
    // as its entries.
    ASSERT_EQ(covered, latest) << "after recording position " << position;

    const int qs = next(kAddresses);
    const int qe = qs + next(kAddresses - qs);
    std::set<int> expected;
    for (int a = qs; a <= qe; ++a) {
      // Unrecorded addresses add nothing, so expected is empty exactly when the query should
      // report no hit.
      if (latest[a] >= 0) expected.insert(latest[a]);
    }
    std::vector<int> found;
    const bool hit = ledger.ForEachOverlapping(
        {At(999, qs, qe)}, [&](const Access& entry) { found.push_back(entry.position); });
    EXPECT_EQ(hit, !expected.empty());
    // Reading the positions backwards must give an ascending sequence. Equal neighbours are
    // allowed, because an interval that was split appears as several entries with one position;
    // the set below drops such repeats.
    EXPECT_TRUE(std::is_sorted(found.rbegin(), found.rend()));
    EXPECT_EQ(std::set<int>(found.begin(), found.end()), expected);
  }
}

}  // namespace
