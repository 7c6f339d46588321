// The search for complete reduction chains: which chains start, in what order, and that a
// start leaving a later candidate unready keeps that candidate's chain from starting.
#include "ip_translate/reduction_chains.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nyra::sim {
namespace {

constexpr uint32_t F = kChainFirst;
constexpr uint32_t M = kChainMiddle;
constexpr uint32_t L = kChainLast;

struct ChainCase {
  const char* name;
  std::vector<uint32_t> positions;
  uint64_t group_length;
  std::set<uint32_t> refused;    // first units whose chain may not start
  std::set<uint32_t> unreadied;  // units a start leaves unready
  std::vector<std::pair<uint32_t, uint32_t>> started;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class CompleteChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(CompleteChains, StartInUnitOrderInsideTheirGroups) {
  std::vector<uint32_t> positions = GetParam().positions;
  std::vector<std::pair<uint32_t, uint32_t>> started;
  StartCompleteChains(
      positions, GetParam().group_length,
      [&](uint32_t first, uint32_t) { return GetParam().refused.count(first) == 0; },
      [&](uint32_t first, uint32_t last) { started.emplace_back(first, last); },
      [&](uint32_t unit) { return GetParam().unreadied.count(unit) == 0; });
  EXPECT_EQ(started, GetParam().started);
}

INSTANTIATE_TEST_SUITE_P(
    ReductionChains, CompleteChains,
    ::testing::ValuesIn(std::vector<ChainCase>{
        {"TwoGroupsOfThree", {F, M, L, F, M, L}, 3, {}, {}, {{0, 2}, {3, 5}}},
        {"AcrossAGroupBorder", {0, F, L, 0}, 2, {}, {}, {}},
        {"TheLastGroupIsShort", {F, L, F, M, L}, 3, {}, {}, {{0, 1}}},
        {"LastGroupEndsAtTheLastUnit", {0, 0, 0, F, L}, 3, {}, {}, {{3, 4}}},
        {"FirstWithoutLast", {F, M, 0, F, L}, 6, {}, {}, {{3, 4}}},
        {"ARefusedChainIsPassedOver", {F, L, F, L}, 2, {0}, {}, {{2, 3}}},
        {"LengthOneFormsNone", {F, L}, 1, {}, {}, {}},
        {"LengthZeroFormsNone", {F, L}, 0, {}, {}, {}},
        {"AStartThatUnreadiesALaterMember", {F, L, F, L}, 2, {}, {3}, {{0, 1}}},
        {"HugeGroupLength", {F, M, L}, uint64_t{1} << 40, {}, {}, {{0, 2}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
