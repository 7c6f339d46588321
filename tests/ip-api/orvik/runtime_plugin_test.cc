// The runtime library as the main library loads it: its exported symbols, and a function run
// through its CreateIpApi against the fake board.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvik1_board_fixture.h"

namespace nyra::axo::orvik1_test {
namespace {

using Factory = std::unique_ptr<IpApi> (*)(const std::string&, const Function&, const Profiler&);

// Each test opens the library after the base fixture has set up the board and closes it before the
// base fixture tears the board down.
class RuntimePlugin : public OrvikBoardTest {
 protected:
  void SetUp() override {
    OrvikBoardTest::SetUp();
    library_ = dlopen(NYRA_ORVIK1_RUNTIME, RTLD_LAZY);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    // A failed dlopen ends SetUp and skips the test body, but TearDown still runs, so the handle
    // can be null here.
    if (library_ != nullptr) dlclose(library_);
    OrvikBoardTest::TearDown();
  }

  void* library_ = nullptr;
};

TEST_F(RuntimePlugin, ExportsTheFactoryAndThePcieFunctions) {
  for (const char* name :
       {"CreateIpApi", "pcie_Open_Reg_Connection", "pcie_Open_Mem_Connection", "pcie_ReadRegister",
        "pcie_WriteRegister", "pcie_ReadMemory", "pcie_WriteMemory", "pcie_Close_Connection"}) {
    EXPECT_NE(dlsym(library_, name), nullptr) << name;
  }
  // The mangled name is nyra::axo::DmaManager::Instance(), which must stay hidden from the program
  // that loads the library.
  EXPECT_EQ(dlsym(library_, "_ZN4nyra3axo10DmaManager8InstanceEv"), nullptr);
}

TEST_F(RuntimePlugin, RunsAFunctionOnTheBoard) {
  TheBoard().SetIpModel(AdderIp);
  const auto create = reinterpret_cast<Factory>(dlsym(library_, "CreateIpApi"));
  ASSERT_NE(create, nullptr);
  const Profiler profiler{.enabled = true};
  {
    // The inner block destroys the object before the board's totals are read; it must be gone
    // before TearDown closes the library.
    std::unique_ptr<IpApi> api = create("arch: AXOM180R0002\n", TwoSteps(), profiler);
    for (int i = 0; i < 100; ++i) api->InputPtr(0)[i] = static_cast<std::uint8_t>(3 * i);
    api->Run();
    for (int i = 0; i < 100; ++i) {
      // For i = 99 the input 297 is stored as 41, and two runs that each add 1 + 99 % 4 = 4 leave
      // 49.
      ASSERT_EQ(api->OutputPtr(0)[i], static_cast<std::uint8_t>(3 * i + 2 * (1 + i % 4))) << i;
    }
    EXPECT_EQ(api->InputPtr(4), nullptr);
    EXPECT_GE(api->GetMetricIpTime(), 0);
    EXPECT_EQ(api->GetPowerData().size(), 3u);
  }
  EXPECT_EQ(TheBoard().IpModelError(), "");
  EXPECT_EQ(TheBoard().IpRuns(), 2);
}

}  // namespace
}  // namespace nyra::axo::orvik1_test
