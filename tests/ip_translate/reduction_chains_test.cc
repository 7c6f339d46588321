// The search for complete reduction chains: which chains start, in what order, and that a
// start leaving a later candidate unready keeps that candidate's chain from starting; and the
// checks of a wide-kernel run's members.
#include "ip_translate/reduction_chains.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <stdexcept>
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

// A member of a wide-kernel run, with fields as unsigned as the records' own.
struct WideMember {
  uint32_t kernel_width;
  uint32_t left_pad;
  uint32_t input_width;
  uint32_t input_addr;
};

struct WideKernelCase {
  const char* name;
  std::vector<WideMember> members;
  const char* refused;  // the condition a refusal names; null when the run is taken
};

void PrintTo(const WideKernelCase& c, std::ostream* os) { *os << c.name; }

class WideKernelMembers : public ::testing::TestWithParam<WideKernelCase> {};

TEST_P(WideKernelMembers, StepOneColumnAtATime) {
  const std::vector<WideMember>& members = GetParam().members;
  const auto check = [&] {
    CheckWideKernelMembers(members.size(),
                           [&](size_t n) -> const WideMember& { return members[n]; });
  };
  if (GetParam().refused == nullptr) {
    EXPECT_NO_THROW(check());
    return;
  }
  try {
    check();
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& error) {
    // glog's form: the condition, then the (here empty) message after a space.
    EXPECT_EQ(std::string(error.what()), std::string("Check failed: ") + GetParam().refused + " ");
  }
}

constexpr const char* kKernel = "prev_conv->kernel_width == 1";
constexpr const char* kLeftPad = "in_range(conv->left_pad - prev_conv->left_pad, -1, 0)";
constexpr const char* kWidth = "in_range(conv->input_width - prev_conv->input_width, -1, 0)";
constexpr const char* kAddr = "in_range(conv->input_addr - prev_conv->input_addr, 0, 1)";

INSTANTIATE_TEST_SUITE_P(
    ReductionChains, WideKernelMembers,
    ::testing::ValuesIn(std::vector<WideKernelCase>{
        // Three kernel columns over a padded row: the pad is used up, then the input moves on.
        {"PadThenInputMoves", {{1, 1, 8, 10}, {1, 0, 7, 10}, {1, 0, 7, 11}}, nullptr},
        {"EqualMembers", {{1, 0, 8, 10}, {1, 0, 8, 10}}, nullptr},
        {"OneMember", {{1, 2, 8, 0}}, nullptr},
        {"FirstKernelWider", {{3, 0, 8, 10}, {1, 0, 8, 10}}, kKernel},
        // Only the first member's width is tested.
        {"LaterKernelWider", {{1, 0, 8, 10}, {3, 0, 8, 10}}, nullptr},
        {"LeftPadGrows", {{1, 0, 8, 10}, {1, 1, 8, 10}}, kLeftPad},
        {"LeftPadDropsByTwo", {{1, 2, 8, 10}, {1, 0, 8, 10}}, kLeftPad},
        {"InputWidthGrows", {{1, 0, 8, 10}, {1, 0, 9, 10}}, kWidth},
        {"InputWidthDropsByTwo", {{1, 0, 8, 10}, {1, 0, 6, 10}}, kWidth},
        {"InputAddressJumpsTwo", {{1, 0, 8, 10}, {1, 0, 8, 12}}, kAddr},
        {"InputAddressGoesBack", {{1, 0, 8, 10}, {1, 0, 8, 9}}, kAddr},
        // Each step is tested against the member before it, not the first.
        {"ThirdMemberOffItsNeighbour", {{1, 2, 8, 10}, {1, 1, 8, 10}, {1, 2, 8, 10}}, kLeftPad},
        // Differences wrap around 32 bits before they are read as signed.
        {"InputAddressWrapsForward", {{1, 0, 8, 0xFFFFFFFF}, {1, 0, 8, 0}}, nullptr},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
