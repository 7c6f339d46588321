// The element walks: element order and indices, the rank and pointer checks, and the parallel
// fill of large outputs against the serial order.
#include "interpreter/execute_util.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_team.h"

namespace nyra::execute {
namespace {

ir::Shape Nchw(std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) {
  return ir::Shape({n, c, h, w}, ir::Layout{'N', 'C', 'H', 'W'});
}

// The coordinates packed into one number, so a wrong index shows as a wrong value.
std::int64_t Pack(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  return static_cast<std::int64_t>(((n * 100 + c) * 100 + h) * 100 + w);
}

TEST(ForEachOutputElement, WalksNchwWithFlatIndex) {
  const ir::Shape shape = Nchw(2, 3, 2, 4);
  std::vector<std::int64_t> out(48, -1);
  std::vector<std::uint64_t> indices(48, 0);
  ForEachOutputElement(
      out.data(), shape,
      [&](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t idx) {
        indices[idx] = ((n * 3 + c) * 2 + h) * 4 + w;
        return Pack(n, c, h, w);
      });
  std::size_t i = 0;
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t c = 0; c < 3; ++c)
      for (std::uint64_t h = 0; h < 2; ++h)
        for (std::uint64_t w = 0; w < 4; ++w, ++i) {
          EXPECT_EQ(out[i], Pack(n, c, h, w));
          EXPECT_EQ(indices[i], i);
        }
}

TEST(ForEachOutputElement, LargeOutputsMatchTheSerialOrder) {
  const ir::Shape shape = Nchw(2, 8, 64, 80);  // above the parallel threshold
  ASSERT_GE(shape.size, kParallelWalkThreshold);
  std::vector<std::int64_t> out(static_cast<std::size_t>(shape.size));
  ForEachOutputElement(out.data(), shape,
                       [](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w,
                          std::uint64_t) { return Pack(n, c, h, w); });
  std::vector<std::int32_t> flat(static_cast<std::size_t>(shape.size));
  ForEachOutputElement(flat.data(), static_cast<std::uint64_t>(shape.size),
                       [](std::uint64_t idx) { return static_cast<std::int32_t>(idx * 3); });
  std::size_t i = 0;
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t c = 0; c < 8; ++c)
      for (std::uint64_t h = 0; h < 64; ++h)
        for (std::uint64_t w = 0; w < 80; ++w, ++i) {
          ASSERT_EQ(out[i], Pack(n, c, h, w));
          ASSERT_EQ(flat[i], static_cast<std::int32_t>(i * 3));
        }
}

// Large walks shared out on the team in runs: every element computed once, with its own
// coordinates, whatever the shape does to the runs (one plane, rows wider than a run, runs
// ending inside a plane, a last short run).
struct WalkCase {
  const char* name;
  std::int32_t n, c, h, w;
};

class ForEachOutputElementOnTheTeam : public testing::TestWithParam<WalkCase> {};

TEST_P(ForEachOutputElementOnTheTeam, ComputesEveryElementOnceWithItsCoordinates) {
  const WalkCase& p = GetParam();
  const ir::Shape shape = Nchw(p.n, p.c, p.h, p.w);
  ASSERT_GE(shape.size, kParallelWalkThreshold);
  const std::size_t size = static_cast<std::size_t>(shape.size);
  const threads::TeamScope team(4);
  std::vector<std::atomic<int>> calls(size);
  std::vector<std::int64_t> out(size, -1);
  ForEachOutputElement(
      out.data(), shape,
      [&](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t idx) {
        calls[idx].fetch_add(1);
        return Pack(n, c, h, w);
      });
  std::vector<std::atomic<int>> flat_calls(size + 3);
  std::vector<std::int64_t> flat(size + 3, -1);
  ForEachOutputElement(flat.data(), static_cast<std::uint64_t>(size + 3), [&](std::uint64_t idx) {
    flat_calls[idx].fetch_add(1);
    return static_cast<std::int64_t>(idx) * 7;
  });
  std::size_t i = 0;
  for (std::int32_t n = 0; n < p.n; ++n)
    for (std::int32_t c = 0; c < p.c; ++c)
      for (std::int32_t h = 0; h < p.h; ++h)
        for (std::int32_t w = 0; w < p.w; ++w, ++i) {
          ASSERT_EQ(out[i], Pack(n, c, h, w)) << i;
          ASSERT_EQ(calls[i].load(), 1) << i;
        }
  for (std::size_t k = 0; k < flat.size(); ++k) {
    ASSERT_EQ(flat[k], static_cast<std::int64_t>(k) * 7) << k;
    ASSERT_EQ(flat_calls[k].load(), 1) << k;
  }
}

const WalkCase kWalkCases[] = {
    {"one_plane", 1, 1, 300, 301},
    {"rows_wider_than_a_run", 1, 2, 3, 11000},
    {"runs_across_planes", 3, 7, 13, 251},
    {"batch_of_small_planes", 2, 1024, 7, 7},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ForEachOutputElementOnTheTeam, testing::ValuesIn(kWalkCases),
                         [](const testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.name);
                         });

// A machine with no CPU free for the team: both walks fill a large output on the calling thread
// alone (the pool's workers, woken beside other processes' threads, would take their time slices
// and hold the walk for the items they hold when the machine preempts them).
TEST(ForEachOutputElement, LargeOutputsStayOnTheCallingThreadOnABusyMachine) {
  const ir::Shape shape = Nchw(2, 8, 64, 80);
  ASSERT_GE(shape.size, kParallelWalkThreshold);
  const std::size_t size = static_cast<std::size_t>(shape.size);
  const threads::TeamScope team(4);
  threads::SetMachineLoad(threads::MachineLoad::kBusy);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::int64_t> elsewhere{0};
  std::vector<std::int64_t> out(size, -1);
  // Several walks: a worker joins a first walk late or not at all.
  for (int walk = 0; walk < 20; ++walk) {
    ForEachOutputElement(
        out.data(), shape,
        [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t idx) {
          if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
          return static_cast<std::int64_t>(idx);
        });
    ForEachOutputElement(out.data(), static_cast<std::uint64_t>(size), [&](std::uint64_t idx) {
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
      return static_cast<std::int64_t>(idx);
    });
  }
  threads::SetMachineLoad(threads::MachineLoad::kMeasured);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(out[size - 1], static_cast<std::int64_t>(size - 1));
}

TEST(ForEachOutputElement, ZeroExtentCallsNothing) {
  std::vector<float> out(4, 7.0f);
  int calls = 0;
  ForEachOutputElement(out.data(), Nchw(1, 0, 2, 2),
                       [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                           std::uint64_t) { return static_cast<float>(++calls); });
  ForEachOutputElement(out.data(), std::uint64_t{0}, [&](std::uint64_t) {
    ++calls;
    return 0.0f;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

TEST(GetShapeDim, GivesNchw) {
  EXPECT_EQ(GetShapeDim(Nchw(1, 2, 3, 4)), std::make_tuple(1, 2, 3, 4));
}

TEST(ElementWalkDeathTest, ChecksRankAndPointers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ir::Shape rank3({2, 2, 2}, ir::Layout{'C', 'H', 'W'});
  std::vector<std::int8_t> out(8);
  const auto zero = [](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
    return std::int8_t{0};
  };
  EXPECT_CHECK_FAILURE(ForEachOutputElement(out.data(), rank3, zero),
                       "Only 4 dim output supported");
  EXPECT_CHECK_FAILURE(
      ForEachOutputElement(static_cast<std::int8_t*>(nullptr), Nchw(1, 1, 1, 1), zero),
      "Check failed: dst_ptr");
  EXPECT_CHECK_FAILURE(ForEachOutputElement(static_cast<std::int8_t*>(nullptr), std::uint64_t{0},
                                            [](std::uint64_t) { return std::int8_t{0}; }),
                       "Check failed: output");
  EXPECT_CHECK_FAILURE(GetShapeDim(rank3), "shape.rank == 4 .*Only valid for 4D tensors");
}

}  // namespace
}  // namespace nyra::execute
