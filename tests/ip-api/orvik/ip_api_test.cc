// The IpApi frame: forwarding to a runtime's Impl, the host-pointer rule, the phase-time rule,
// the I/O block sizing, and the plug-in form that exports only CreateIpApi.
#include "ip-api/ip_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "ip-api/ip_api_frame.h"
#include "ip_api_impl.h"

namespace nyra::axo {
namespace {

IoArea Area(int idx, int start, int size, bool internal = false) {
  return IoArea{.is_internal = internal, .idx = idx, .start = start, .size = size};
}

// Input 0 (64 bytes) and output 0 (64 bytes) in the first sub-function, an internal area
// between the two, and output 1 in the second.
Function TwoStepFunction() {
  Function function;
  function.subfunctions.push_back(Function::SubFunction{
      .inputs = {Area(0, 0, 64)}, .outputs = {Area(0, 64, 64), Area(5, 128, 32, true)}});
  function.subfunctions.push_back(Function::SubFunction{
      .inputs = {Area(5, 128, 32, true)}, .outputs = {Area(1, 160, 16)}, .spill_size = 100});
  return function;
}

std::vector<const void*> Sorted(std::vector<const void*> blocks) {
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

class IpApiFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { frame_test::TheLedger() = {}; }
  const frame_test::Ledger& ledger() const { return frame_test::TheLedger(); }
};

TEST_F(IpApiFrameTest, UnknownIndexIsNullAndOwnsNothing) {
  const Profiler profiler;
  std::size_t blocks_without_lookup = 0;
  {
    auto api = CreateIpApi("", TwoStepFunction(), profiler);
    blocks_without_lookup = ledger().taken.size();
  }
  ASSERT_EQ(Sorted(ledger().returned), Sorted(ledger().taken));

  frame_test::TheLedger() = {};
  {
    auto api = CreateIpApi("", TwoStepFunction(), profiler);
    EXPECT_EQ(api->InputPtr(7), nullptr);
    EXPECT_EQ(api->InputPtr(7), nullptr);
    EXPECT_EQ(api->OutputPtr(5), nullptr) << "an internal area has no host buffer";
    EXPECT_EQ(api->OutputPtr(-1), nullptr);
  }
  EXPECT_EQ(ledger().taken.size(), blocks_without_lookup);
  EXPECT_EQ(Sorted(ledger().returned), Sorted(ledger().taken));
}

TEST_F(IpApiFrameTest, HostPointersStayTheSameAcrossRuns) {
  const Profiler profiler;
  auto api = CreateIpApi("", TwoStepFunction(), profiler);
  std::uint8_t* input = api->InputPtr(0);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(api->InputPtr(0), input);
  input[0] = 42;
  const std::vector<std::uint8_t*>& outputs = api->Run();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], api->OutputPtr(0));
  EXPECT_EQ(outputs[1], api->OutputPtr(1));
  EXPECT_EQ(api->OutputPtr(0)[0], 42);
  api->Run();
  EXPECT_EQ(api->InputPtr(0), input);
  EXPECT_EQ(&api->Run(), &outputs);
}

TEST_F(IpApiFrameTest, MetricsComeFromTheLastProfiledRun) {
  Profiler profiler;
  auto api = CreateIpApi("", TwoStepFunction(), profiler);
  const auto metrics = [&] {
    return std::vector<std::int64_t>{api->GetMetricInTime(), api->GetMetricIpTime(),
                                     api->GetMetricOutTime()};
  };
  EXPECT_EQ(metrics(), (std::vector<std::int64_t>{0, 0, 0}));
  api->Run();
  EXPECT_EQ(metrics(), (std::vector<std::int64_t>{0, 0, 0})) << "profiling was off";

  profiler.enabled = true;  // read at every run through the kept address
  api->Run();
  const std::vector<std::int64_t> profiled = metrics();
  EXPECT_GE(profiled[1], 3000) << "the IP phase sleeps 3 ms";

  profiler.enabled = false;
  api->Run();
  EXPECT_EQ(metrics(), profiled);
}

TEST_F(IpApiFrameTest, PowerIsNeitherMeasuredNorReportedByDefault) {
  const Profiler profiler;
  auto api = CreateIpApi("", TwoStepFunction(), profiler);
  api->EnablePowerMeasurementMode(1);
  api->Run();
  EXPECT_TRUE(api->GetPowerData().empty());
}

TEST_F(IpApiFrameTest, ConstructionErrorsPropagateAndReturnEverything) {
  const Profiler profiler;
  try {
    CreateIpApi("refuse", TwoStepFunction(), profiler);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "test runtime refuses the architecture");
  }
  EXPECT_FALSE(ledger().taken.empty());
  EXPECT_EQ(Sorted(ledger().returned), Sorted(ledger().taken));
}

TEST(MicrosecondsBetween, TruncatesTowardZero) {
  const std::chrono::system_clock::time_point t0{};
  using std::chrono::nanoseconds;
  EXPECT_EQ(MicrosecondsBetween(t0, t0 + nanoseconds(1999)), 1);
  EXPECT_EQ(MicrosecondsBetween(t0, t0 + nanoseconds(2000)), 2);
  EXPECT_EQ(MicrosecondsBetween(t0, t0 + nanoseconds(999)), 0);
  EXPECT_EQ(MicrosecondsBetween(t0 + nanoseconds(1999), t0), -1);
}

TEST(IoBlockSize, AreasThenTheLargestWorkingSize) {
  Function worked;
  worked.subfunctions.push_back(
      Function::SubFunction{.inputs = {Area(0, 0, 4000)}, .spill_size = 100});
  worked.subfunctions.push_back(Function::SubFunction{
      .inputs = {Area(1, 0, 10)}, .outputs = {Area(0, 8000, 1000)}, .spill_size = 5000});
  EXPECT_EQ(IoBlockSize(worked), 9000 + 5000);
  EXPECT_EQ(IoBlockSize(Function{}), 0);
  EXPECT_EQ(IoBlockSize(TwoStepFunction()), 176 + 100);
}

TEST(IoBlockSize, RejectsNegativeAndOversizedBlocks) {
  Function negative;
  negative.subfunctions.push_back(Function::SubFunction{.outputs = {Area(3, 16, -4)}});
  try {
    IoBlockSize(negative);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "I/O block: sub-function 0 area idx 3 has a negative size (-4)");
  }
  Function huge;
  const int max = std::numeric_limits<std::int32_t>::max();
  huge.subfunctions.push_back(
      Function::SubFunction{.inputs = {Area(0, max - 10, 10)}, .spill_size = 1});
  EXPECT_THROW(IoBlockSize(huge), std::invalid_argument);
}

// The frame built as a runtime library and loaded the way the main library loads one.
TEST(IpApiPlugin, ExportsOnlyCreateIpApi) {
  void* library = dlopen(NYRA_FRAME_TEST_RUNTIME, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Factory = std::unique_ptr<IpApi> (*)(const std::string&, const Function&, const Profiler&);
  auto create = reinterpret_cast<Factory>(dlsym(library, "CreateIpApi"));
  ASSERT_NE(create, nullptr) << dlerror();
  EXPECT_EQ(dlsym(library, "_ZN4nyra3axo11IoBlockSizeERKNS0_8FunctionE"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN4nyra3axo5IpApi3RunEv"), nullptr);
  {
    const Profiler profiler{.enabled = true};
    std::unique_ptr<IpApi> api = create("", TwoStepFunction(), profiler);
    api->InputPtr(0)[0] = 7;
    api->Run();
    EXPECT_EQ(api->OutputPtr(0)[0], 7);
    EXPECT_GE(api->GetMetricIpTime(), 3000);
    EXPECT_EQ(api->InputPtr(9), nullptr);
  }
  dlclose(library);
}

}  // namespace
}  // namespace nyra::axo
