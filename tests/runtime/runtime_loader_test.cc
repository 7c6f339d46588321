// The device runtime loader and the DeviceRunTarget printer. LD_LIBRARY_PATH reaches the fake
// plug-in files: the Xilinx runtime's name holds the fake runtime, the Intel one no factory and
// the first-generation one a file that is no shared library.
#include "runtime/runtime_loader.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_runtime/fake_runtime_events.h"
#include "ip-api/ip_api.h"

namespace nyra::execute {
namespace {

using ::testing::ElementsAre;

std::string Printed(DeviceRunTarget target) {
  std::ostringstream os;
  os << target;
  return os.str();
}

TEST(DeviceRunTargetPrinter, WritesTheDisplayNames) {
  EXPECT_EQ(Printed(DeviceRunTarget::NONE), "NONE");
  EXPECT_EQ(Printed(DeviceRunTarget::ORVIK1), "Orvik 1");
  EXPECT_EQ(Printed(DeviceRunTarget::XILINX_U50), "Xilinx U50");
  EXPECT_EQ(Printed(DeviceRunTarget::INTEL_IA420), "Intel IA420");
  EXPECT_EQ(Printed(DeviceRunTarget::ACHRONIX), "Achronix");
}

TEST(DeviceRunTargetPrinter, UnknownValueThrows) {
  EXPECT_THROW(Printed(static_cast<DeviceRunTarget>(7)), std::out_of_range);
}

template <typename Error>
std::string LoaderError(DeviceRunTarget target) {
  try {
    RuntimeLib lib{target};
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(RuntimeLib, RefusesNoneUnknownTargetsAndBadFiles) {
  EXPECT_EQ(LoaderError<std::invalid_argument>(DeviceRunTarget::NONE),
            "Check failed: v != DeviceRunTarget::NONE Cannot call IP runtime providing a "
            "DeviceRunTarget of NONE");
  EXPECT_EQ(LoaderError<std::invalid_argument>(static_cast<DeviceRunTarget>(5)),
            "Check failed: false Unsupported runtime library version: 5");
  EXPECT_THAT(LoaderError<std::runtime_error>(DeviceRunTarget::INTEL_IA420),
              ::testing::MatchesRegex("Check failed: create_ip_api_func_ != nullptr Could not bind "
                                      "function CreateIpApi\\(\\): .*"));
  EXPECT_THAT(LoaderError<std::runtime_error>(DeviceRunTarget::ORVIK1),
              ::testing::MatchesRegex("Check failed: dl_handle_ != nullptr Failed to open shared "
                                      "library: .*libaxo-ip-runtime-orvik1.so.*"));
}

TEST(RuntimeLib, CreatesRuntimesAndClosesThePlugInLast) {
  testing::ClearFakeRuntimeEvents();
  axo::Function function;
  function.subfunctions.push_back(
      {.inputs = {{.idx = 0, .size = 4}}, .outputs = {{.idx = 1, .size = 2}}});
  {
    RuntimeLib lib(DeviceRunTarget::XILINX_U50);
    const axo::Profiler profiler;
    std::unique_ptr<axo::IpApi> api = lib.CreateIpApi("arch: AXOM180R0003", function, profiler);
    ASSERT_NE(api, nullptr);
    EXPECT_NE(api->InputPtr(0), nullptr);
    EXPECT_EQ(api->InputPtr(3), nullptr);
    EXPECT_NE(api->OutputPtr(1), nullptr);
    EXPECT_EQ(api->OutputPtr(0), nullptr);
    api.reset();
  }
  EXPECT_THAT(testing::FakeRuntimeEventNames(), ElementsAre("create", "destroy", "unload"));
}

}  // namespace
}  // namespace nyra::execute
