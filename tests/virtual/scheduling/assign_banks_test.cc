// Bank colouring of conflict graphs: the worked cases, failures and the instance form.
#include "virtual/scheduling/assign_banks.h"

#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "virtual/buffers.h"

namespace nyra::compile::schedule {
namespace {

using buffer::DBuf;
using buffer::WBuf;
using buffer::XBuf;
using Graph = std::map<XBuf, std::set<XBuf>>;

// Ids rise with the names, so A sorts before B and B before C as map keys. The expected banks
// below depend on that order, so changing an id can change which bank a buffer gets.
const XBuf A = DBuf{1};
const XBuf B = DBuf{2};
const XBuf C = DBuf{3};

// The message of the error AssignBanks throws, or "" when it colours.
std::string FailureOf(const Graph& graph, int banks, std::set<int> excluded = {}) {
  // Only a shortage of banks becomes a string. Any other exception leaves this helper and fails
  // the calling test, so an out-of-range neighbour can't pass for a refusal.
  try {
    AssignBanks(graph, banks, std::move(excluded));
  } catch (const NotEnoughBanksError& e) {
    return e.what();
  }
  return "";
}

TEST(AssignBanks, EmptyGraphGivesEmptyResult) {
  // With nothing to colour, even zero or negative banks is no error; the same counts are refused
  // once the graph holds a buffer, as NoBanks and NegativeBanks show.
  for (int banks : {-1, 0, 4}) EXPECT_TRUE(AssignBanks(Graph{}, banks, {}).empty());
}

TEST(AssignBanks, IsolatedBufferTakesTheLowestAllowedBank) {
  const Graph graph = {{A, {}}};
  EXPECT_EQ(AssignBanks(graph, 4, {}), (std::map<XBuf, int>{{A, 0}}));
  EXPECT_EQ(AssignBanks(graph, 4, {0}), (std::map<XBuf, int>{{A, 1}}));
}

TEST(AssignBanks, ChainWithTwoBanks) {
  const Graph graph = {{A, {B}}, {B, {A, C}}, {C, {B}}};
  // The result matches colouring from the last key to the first, each taking the lowest bank no
  // coloured neighbour holds: C takes 0, B avoids it and takes 1, and A avoids only B's 1 and
  // takes 0 again.
  EXPECT_EQ(AssignBanks(graph, 2, {}), (std::map<XBuf, int>{{A, 0}, {B, 1}, {C, 0}}));
}

TEST(AssignBanks, ExcludedBanksAreSkipped) {
  const Graph graph = {{A, {B}}, {B, {A}}};
  // Exclusion doesn't renumber banks: 2 and 3 remain of the four, B as the later key takes 2, and
  // A takes 3.
  EXPECT_EQ(AssignBanks(graph, 4, {0, 1}), (std::map<XBuf, int>{{A, 3}, {B, 2}}));
}

TEST(AssignBanks, MemoriesOrderBeforeIds) {
  // Weight buffers sort after every data buffer, whatever their ids.
  const XBuf w = WBuf{1};
  const Graph graph = {{w, {C}}, {C, {w}}};
  // Ordering by id alone would put w (1) before C (3) and swap the two banks.
  EXPECT_EQ(AssignBanks(graph, 2, {}), (std::map<XBuf, int>{{C, 1}, {w, 0}}));
}

struct FailureCase {
  const char* name;
  Graph graph;
  int banks;
  std::set<int> excluded;
  // Compared in full. It quotes the bank count passed in, not what is left after exclusions:
  // EverythingExcluded still reports 2.
  const char* message;
};

class AssignBanksFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AssignBanksFailure, ThrowsNotEnoughBanks) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(FailureOf(c.graph, c.banks, c.excluded), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    , AssignBanksFailure,
    ::testing::Values(
        // Passes the degree test (two neighbours each, two banks) and fails at A.
        FailureCase{"Triangle",
                    {{A, {B, C}}, {B, {A, C}}, {C, {A, B}}},
                    2,
                    {},
                    "Not enough banks available with max. banks: 2"},
        FailureCase{"PairWithOneBank",
                    {{A, {B}}, {B, {A}}},
                    1,
                    {},
                    "Not enough banks available with max. banks: 1"},
        FailureCase{"DegreeAboveBanks",
                    {{A, {B, C}}, {B, {A}}, {C, {A}}},
                    1,
                    {},
                    "Not enough banks available with max. banks: 1"},
        FailureCase{
            "NoBanks", {{A, {}}, {B, {}}}, 0, {}, "Not enough banks available with max. banks: 0"},
        FailureCase{
            "NegativeBanks", {{A, {}}}, -3, {}, "Not enough banks available with max. banks: -3"},
        FailureCase{"EverythingExcluded",
                    {{A, {}}},
                    2,
                    {0, 1},
                    "Not enough banks available with max. banks: 2"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(AssignBanks, FailureIsAStandardException) {
  const Graph graph = {{A, {B}}, {B, {A}}};
  EXPECT_THROW(AssignBanks(graph, 1, {}), std::runtime_error);
  EXPECT_THROW(AssignBanks(graph, 1, {}), std::exception);
}

TEST(AssignBanks, NeighbourThatIsNoKeyIsOutOfRange) {
  // B appears only as A's neighbour. Each neighbour must also be a key, and breaking that gives a
  // different error type from running out of banks.
  EXPECT_THROW(AssignBanks(Graph{{A, {B}}}, 2, {}), std::out_of_range);
}

TEST(AssignBanks, CopiesOfOneBufferAreKeysLikeAnyOther) {
  using Copy = std::tuple<XBuf, uint64_t>;
  const Copy original{A, 0};
  const Copy duplicate{A, 1};
  const Copy other{B, 0};
  // Keys compare by buffer, then by copy number, so the two copies of A are separate nodes. They
  // conflict and get different banks, while the unconnected B may share bank 0.
  const std::map<Copy, std::set<Copy>> graph = {
      {original, {duplicate}}, {duplicate, {original}}, {other, {}}};
  EXPECT_EQ(AssignBanks(graph, 2, {}),
            (std::map<Copy, int>{{original, 1}, {duplicate, 0}, {other, 0}}));
}

// ColourConflicts skips the degree test: a buffer whose neighbours never meet one another (one
// pool read by every output tile of an upsampling) is coloured however many they are, while a
// graph that truly needs more banks is still refused.
TEST(ColourConflicts, ColoursWhatTheNeighboursAllow) {
  const XBuf D = DBuf{4};
  const XBuf E = DBuf{5};
  struct Case {
    const char* name;
    Graph graph;
    int banks;
    std::map<XBuf, int> banks_of;  // empty: refused
  };
  // In the third case the expected banks don't follow plain last-to-first order, which would give
  // B 1 and A 2. They fit E and D taking 0, then A 1, C 0, and B, which meets both, 2. With two
  // banks the same graph is refused because A, B and C all conflict with one another.
  const Case cases[] = {
      {"star of three leaves in two banks",
       {{A, {B, C, D}}, {B, {A}}, {C, {A}}, {D, {A}}},
       2,
       {{A, 1}, {B, 0}, {C, 0}, {D, 0}}},
      {"star whose hub sorts last",
       {{A, {E}}, {B, {E}}, {C, {E}}, {E, {A, B, C}}},
       2,
       {{A, 1}, {B, 1}, {C, 1}, {E, 0}}},
      {"star with two leaves that meet",
       {{A, {B, C, D, E}}, {B, {A, C}}, {C, {A, B}}, {D, {A}}, {E, {A}}},
       3,
       {{A, 1}, {B, 2}, {C, 0}, {D, 0}, {E, 0}}},
      {"star with two leaves that meet in two banks",
       {{A, {B, C, D, E}}, {B, {A, C}}, {C, {A, B}}, {D, {A}}, {E, {A}}},
       2,
       {}},
      {"star in one bank", {{A, {B, C}}, {B, {A}}, {C, {A}}}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty map can stand for refusal because every graph here has at least one buffer, so a
    // successful colouring is never empty.
    if (c.banks_of.empty()) {
      EXPECT_THROW(ColourConflicts(c.graph, c.banks, {}), NotEnoughBanksError);
      continue;
    }
    EXPECT_EQ(ColourConflicts(c.graph, c.banks, {}), c.banks_of);
    // The degree test refuses every one of them.
    EXPECT_NE(FailureOf(c.graph, c.banks), "");
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
