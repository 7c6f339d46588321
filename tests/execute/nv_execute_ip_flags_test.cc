// The IP executor on the fake device runtime, run with NYRA_PROFILING=1 and
// NYRA_MEASURE_POWER=2 (the flags are read while the main library loads).
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/nyax_flags.h"
#include "execute/nv_execute_ip.h"
#include "nv_execute_ip_test_util.h"

namespace nyra::execute {
namespace {

using nyra::testing::Area;
using nyra::testing::kFakeTarget;
using nyra::testing::OneFunction;
using ::testing::ElementsAre;

// The flags are fixed while the library loads, so no test can set them. SetUp asserts both values
// first: a process started without them stops there instead of failing later on confusing metrics.
// It then empties the fake's event log, because the tests index and count its entries from zero.
class IpExecutorFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(flags::kProfileMode);
    ASSERT_EQ(flags::kMeasurePower, 2);
    nyra::testing::ClearFakeRuntimeEvents();
  }
};

// Two functions with one sub-function each make two runtimes. The power mode must follow each
// creation directly, and its event carries the mode, 2, in idx.
TEST_F(IpExecutorFlagsTest, PowerModeFollowsEachRuntime) {
  IpModule module = OneFunction(16, {}, {}, {});
  module.functions["g"] = module.functions.at("f");
  const IpExecutor executor(module, kFakeTarget);
  EXPECT_THAT(nyra::testing::FakeRuntimeEventNames(),
              ElementsAre("create", "power-mode", "create", "power-mode"));
  EXPECT_EQ(nyra::testing::FakeRuntimeEvents()[1].idx, 2);
  EXPECT_EQ(nyra::testing::FakeRuntimeEvents()[3].idx, 2);
}

// A cutting factor of 0 means no repetition, so the null buffer is never read. The time entries
// still appear as zeros, and the power readings are still collected.
TEST_F(IpExecutorFlagsTest, NoRepetitionStillReportsZeroTimesAndPower) {
  const IpModule module = OneFunction(16, {Area(0, {1, 16, 1, 1}, 16)}, {}, {{{"f", 0}, {}}},
                                      /*batch_cutting_factor=*/0);
  const IpExecutor executor(module, kFakeTarget);
  IoBuffers io{nullptr};
  const ExecutorMetrics metrics = executor.Run("f", io);
  EXPECT_EQ(nyra::testing::CountEvents("run"), 0);
  EXPECT_EQ(metrics.AsString(ExecutorMetrics::MetricsType::Performance),
            "elapsed_latency=0,ip_in_time=0,ip_ip_time=0,ip_out_time=0,reorder_in_time=0,"
            "reorder_out_time=0");
  EXPECT_EQ(metrics.values.at("board"), "[[1,2,3],[4,5,6]]");
  EXPECT_EQ(metrics.values.at("rail"), "[[-7],[]]");
  EXPECT_EQ(metrics.AsString(ExecutorMetrics::MetricsType::Power),
            "board=[[1,2,3],[4,5,6]],rail=[[-7],[]]");
}

// Times are summed over the three runs: totals of 30, 60 and 90 average 10, 20 and 30 per run.
TEST_F(IpExecutorFlagsTest, RuntimeTimesAddUpOverRepetitions) {
  const IpModule module = OneFunction(16, {Area(0, {1, 16, 1, 1}, 16)}, {}, {{{"f", 0}, {}}},
                                      /*batch_cutting_factor=*/3);
  const IpExecutor executor(module, kFakeTarget);
  // Three repetitions of 16 elements take 48 bytes.
  std::vector<std::uint8_t> input(48);
  IoBuffers io{input.data()};
  const ExecutorMetrics metrics = executor.Run("f", io);
  EXPECT_EQ(nyra::testing::CountEvents("run"), 3);
  EXPECT_EQ(metrics.values.at("ip_in_time"), "30");
  EXPECT_EQ(metrics.values.at("ip_ip_time"), "60");
  EXPECT_EQ(metrics.values.at("ip_out_time"), "90");
  // Six time entries plus board and rail.
  EXPECT_EQ(metrics.types.size(), 8u);
}

}  // namespace
}  // namespace nyra::execute
