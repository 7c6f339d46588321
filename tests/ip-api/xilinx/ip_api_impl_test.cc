// The Xilinx card runtime on the fake XRT card: the image path, the buffer objects of a
// function, the kernel arguments and syncs of a run, and the data a run moves.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ip_api_impl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ip-api/card_test_support.h"
#include "platform/xrt/fake_xrt_card.h"
#include "support/temp_dir.h"
#include "support/wrong_arch_text.h"

namespace nyra::axo {
namespace {

using card_test::Area;
using card_test::CardArch;
using card_test::Code;
using platform::xrt::FakeXrtCard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

FakeXrtCard& Card() { return FakeXrtCard::Get(); }

// Accepts a directory that already exists, as the fixture's does. The temporary stream closes at
// the end of its statement, so the file is complete before a manager looks for it.
void WriteImage(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "axo.xclbin") << "image";
}

TEST(XilinxImagePathTest, DefaultsToTheInstalledPlatform) {
  // A value inherited from the environment would replace the default under test.
  unsetenv("NV_PLATFORM_DIR");
  EXPECT_EQ(XrtManager::ImagePath(), "/opt/norvale/axo.xclbin");
}

TEST(XilinxImagePathTest, AppendsTheFileNameToTheDirectoryUnchanged) {
  test::TempDir dir;
  WriteImage(dir.path() / "platform");
  // The second form ends in a slash, so the expected path holds a double slash: the directory is
  // joined as given, without being normalized.
  for (const std::string& given : {dir.File("platform"), dir.File("platform") + "/"}) {
    setenv("NV_PLATFORM_DIR", given.c_str(), 1);
    // Clears the previous pass's log; each ElementsAre below expects exactly one entry.
    Card().Reset();
    // A local manager rather than Instance(), so that each pass runs the constructor with the
    // variable just set.
    XrtManager manager;
    EXPECT_THAT(Card().images_loaded(), ElementsAre(given + "/axo.xclbin"));
    EXPECT_THAT(Card().devices_opened(), ElementsAre(0u));
    EXPECT_THAT(Card().kernels_opened(), ElementsAre(std::make_pair("convolutor_axo", 0)));
  }
  unsetenv("NV_PLATFORM_DIR");
}

TEST(XilinxImagePathTest, AMissingImageFailsTheCreation) {
  test::TempDir dir;
  setenv("NV_PLATFORM_DIR", dir.File("none").c_str(), 1);
  EXPECT_THROW(XrtManager(), std::runtime_error);
  unsetenv("NV_PLATFORM_DIR");
}

// In a fresh process (the death test re-runs the test program), the process-wide manager whose
// creation failed is created again by the next use.
TEST(XilinxManagerInstanceTest, AFailedCreationIsTriedAgainByTheNextUse) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  test::TempDir dir;
  // The child exits with 0 only if the first Instance() threw and the second returned. Without the
  // first exception it exits with 1, and an exception from the second call never reaches
  // std::exit. The image is written between the two calls, into the directory the variable already
  // names.
  EXPECT_EXIT(
      {
        setenv("NV_PLATFORM_DIR", dir.File("platform").c_str(), 1);
        bool threw = false;
        try {
          XrtManager::Instance();
        } catch (const std::runtime_error&) {
          threw = true;
        }
        WriteImage(dir.path() / "platform");
        XrtManager::Instance();
        std::exit(threw ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// All tests of the suite share the process-wide manager, while the card is reset around each one.
// Whatever a test changes on the manager has to be put back by the destructor.
class XilinxRuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new test::TempDir();
    WriteImage(platform_->path());
    setenv("NV_PLATFORM_DIR", platform_->path().c_str(), 1);
    // Creates the shared manager now, which needs both the image and the variable to be in place.
    XrtManager::Instance();
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }

  XilinxRuntimeTest() {
    Card().Reset();
    // The baseline is read after the reset, and the destructor compares against it instead of
    // assuming zero.
    live_ = Card().live_buffers();
  }
  // Runs after the test body's locals are gone, so a runtime object held there has already
  // released its buffers when they are counted.
  ~XilinxRuntimeTest() override {
    // Every buffer object of every runtime object went back.
    EXPECT_EQ(Card().live_buffers(), live_);
    Card().Reset();
    // The deadline belongs to the shared manager, so the 20 ms set by the deadline test would
    // otherwise carry over to later tests.
    XrtManager::Instance().set_deadline(std::chrono::seconds(60));
  }

  // The runtime object keeps seeing this profiler_: a test may switch enabled after creation and
  // the next Run() follows it.
  std::unique_ptr<IpApi> Create(const Function& function, int weight_units = 2) {
    return CreateIpApi(CardArch(weight_units), function, profiler_);
  }

  static test::TempDir* platform_;
  Profiler profiler_;
  int live_ = 0;
};

test::TempDir* XilinxRuntimeTest::platform_ = nullptr;

// Input 0 takes bytes 0 to 99 of the I/O block and output 0 bytes 256 to 355. The program's
// output_offset has to agree with the output area, or its results land outside the bytes the
// caller reads.
Function OneSubFunction() {
  Function function;
  function.subfunctions.push_back(
      Function::SubFunction{.code = Code({.output_offset = 256, .count = 100}, 5000),
                            .inputs = {Area(0, 0, 100)},
                            .outputs = {Area(0, 256, 100)},
                            .spill_size = 64});
  function.params = {1, 2, 3};
  return function;
}

// The test IP program with input 0 at `input_offset` of the I/O block.
FakeXrtCard::IpModel PlayFrom(std::size_t input_offset, std::size_t weight_count) {
  // Captures by value because the model is called long after PlayFrom has returned.
  return [=](FakeXrtCard&, const FakeXrtCard::Arguments& args) {
    auto bytes = [&](int index) {
      // A missing argument index or an argument that is not a buffer throws here instead of
      // yielding a bad pointer.
      return FakeXrtCard::DeviceBytes(std::get<FakeXrtCard::BufferArgument>(args.at(index)));
    };
    std::uint8_t* code = bytes(6);
    std::uint8_t* io = bytes(7);
    // Only the first unit's weight buffer is read; the copies for further units do not affect the
    // result.
    std::uint8_t* weights = bytes(8);
    // Addresses: the I/O block from 0, the code from 1 << 40, the weights from 2 << 40.
    auto at = [&](std::uint64_t address) {
      // The bits from 40 up choose the region and the lower 40 are the offset in it: (1 << 40) +
      // 16 is byte 16 of the code. A base other than 0 or 1 falls to the weights.
      const std::uint64_t base = address >> 40;
      std::uint8_t* region = base == 0 ? io : (base == 1 ? code : weights);
      return region + (address & ((std::uint64_t{1} << 40) - 1));
    };
    card_test::PlayTestProgram(
        std::uint64_t{1} << 40, input_offset, std::uint64_t{2} << 40, weight_count,
        [&](std::uint64_t a, void* b, std::size_t n) { std::memcpy(b, at(a), n); },
        [&](std::uint64_t a, const void* b, std::size_t n) { std::memcpy(at(a), b, n); });
    // Reports the kernel as finished; a model that returns false leaves the run waiting until its
    // deadline.
    return true;
  };
}

TEST_F(XilinxRuntimeTest, RunsTheFunctionThroughTheCard) {
  Card().SetIpModel(PlayFrom(0, 3));
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  std::uint8_t* in = api->InputPtr(0);
  ASSERT_NE(in, nullptr);
  // Asking again must give the same window, since callers may fetch the pointer more than once.
  EXPECT_EQ(api->InputPtr(0), in);
  for (int i = 0; i < 100; ++i) in[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t*>& outputs = api->Run();
  ASSERT_THAT(outputs, ElementsAre(api->OutputPtr(0)));
  // Each byte gains the weight at i % 3: for i = 5 that is 5 + 3 = 8.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(outputs[0][i], i + 1 + i % 3) << i;
  // The input and output areas are windows of the I/O block.
  EXPECT_EQ(api->OutputPtr(0), in + 256);
}

TEST_F(XilinxRuntimeTest, CreatesTheBufferObjectsInTheirArgumentsGroups) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> created;
  // The log is in creation order, which the ordered match below also fixes: I/O block, code, then
  // one full copy of the weights for each of the two units.
  for (const auto& c : Card().buffers_created()) created.emplace_back(c.size, c.flags, c.group);
  // The I/O block is not rounded: 356 bytes of areas and 64 of working room.
  EXPECT_THAT(created, ElementsAre(std::make_tuple(420, 0x1000000, FakeXrtCard::GroupOf(7)),
                                   std::make_tuple(5000, 0x1000000, FakeXrtCard::GroupOf(6)),
                                   std::make_tuple(3, 0x1000000, FakeXrtCard::GroupOf(8)),
                                   std::make_tuple(3, 0x1000000, FakeXrtCard::GroupOf(9))));
  // Code and weights are on the card once the object is built.
  ASSERT_EQ(Card().syncs().size(), 3u);
  // Direction 0 is towards the card. The three syncs are the code and two weight buffers; the I/O
  // block waits for a run.
  for (const auto& sync : Card().syncs()) EXPECT_EQ(sync.direction, 0);
}

TEST_F(XilinxRuntimeTest, GivesAFunctionWithoutWeights32ByteWeightBuffers) {
  Function function = OneSubFunction();
  function.params.clear();
  std::unique_ptr<IpApi> api = Create(function, 1);
  ASSERT_EQ(Card().buffers_created().size(), 3u);
  // Entry 2 follows the I/O block and the code. With no weights the buffer still gets 32 bytes,
  // not a size of zero.
  EXPECT_EQ(Card().buffers_created()[2].size, 32u);
}

TEST_F(XilinxRuntimeTest, BindsCodeIoAndOneWeightBufferPerUnit) {
  Function function = OneSubFunction();
  // The copy has the same areas, so the I/O block stays at 420 bytes while the function needs two
  // starts.
  function.subfunctions.push_back(function.subfunctions[0]);
  std::unique_ptr<IpApi> api = Create(function, 4);
  api->Run();
  ASSERT_EQ(Card().starts().size(), 2u);
  for (const FakeXrtCard::Arguments& args : Card().starts()) {
    std::vector<int> indexes;
    // Four weight units take arguments 8 to 11; arguments 1 to 5 must remain unset.
    for (const auto& [index, arg] : args) indexes.push_back(index);
    EXPECT_THAT(indexes, ElementsAre(0, 6, 7, 8, 9, 10, 11));
    EXPECT_EQ(std::get<std::int32_t>(args.at(0)), 0);
    EXPECT_EQ(std::get<FakeXrtCard::BufferArgument>(args.at(7)).size, 420u);
    for (int i = 8; i < 12; ++i) {
      EXPECT_EQ(std::get<FakeXrtCard::BufferArgument>(args.at(i)).size, 3u);
    }
  }
  // Each start has its sub-function's code.
  const auto code = [](const FakeXrtCard::Arguments& args) {
    // The log holds the buffer weakly, so api must still be alive here: two expired buffers would
    // both give null and compare equal.
    return std::get<FakeXrtCard::BufferArgument>(args.at(6)).buffer.lock();
  };
  EXPECT_NE(code(Card().starts()[0]), code(Card().starts()[1]));
}

TEST_F(XilinxRuntimeTest, SyncsInputsBeforeAndOutputsAfterTheKernel) {
  Function function = OneSubFunction();
  function.subfunctions[0].inputs.push_back(Area(1, 128, 16));
  // The area flagged true gets neither a sync nor a host pointer, as the checks below show.
  function.subfunctions[0].inputs.push_back(Area(2, 160, 8, true));
  std::unique_ptr<IpApi> api = Create(function);
  // Drops the code and weight syncs made during creation, leaving those of the run.
  Card().ClearLogs();
  api->Run();
  std::vector<std::tuple<int, std::size_t, std::size_t>> syncs;
  for (const auto& sync : Card().syncs()) {
    syncs.emplace_back(sync.direction, sync.size, sync.offset);
  }
  // Input 1 lies at 128 of the I/O block, yet its sync has offset 0: offsets count from the start
  // of the area's own window. The inputs may go in either order, and the two checks after this one
  // pin the output's sync as the last.
  EXPECT_THAT(syncs,
              ::testing::UnorderedElementsAre(std::make_tuple(0, 100, 0), std::make_tuple(0, 16, 0),
                                              std::make_tuple(1, 100, 0)));
  EXPECT_EQ(std::get<1>(syncs.back()), 100u);
  EXPECT_EQ(std::get<0>(syncs.back()), 1);
  EXPECT_EQ(api->InputPtr(2), nullptr);
}

TEST_F(XilinxRuntimeTest, TakesTheLaterSubFunctionsAreaOfAnIndex) {
  Function function = OneSubFunction();
  Function::SubFunction later = function.subfunctions[0];
  later.inputs = {Area(0, 512, 200)};
  later.outputs = {Area(0, 1024, 100)};
  function.subfunctions.push_back(later);
  // The model serves both starts, so both read input 0 at 512, the place the later sub-function
  // gives it.
  Card().SetIpModel(PlayFrom(512, 3));
  std::unique_ptr<IpApi> api = Create(function);
  std::uint8_t* in = api->InputPtr(0);
  for (int i = 0; i < 100; ++i) in[i] = 10;
  const std::vector<std::uint8_t*>& outputs = api->Run();
  ASSERT_THAT(outputs, ElementsAre(api->OutputPtr(0)));
  // The program writes 256 bytes after the input, at 768; output 0 is the area at 1024.
  EXPECT_EQ(api->OutputPtr(0), in - 512 + 1024);
}

TEST_F(XilinxRuntimeTest, AnswersNullForIndexesWithoutAnArea) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  EXPECT_EQ(api->InputPtr(7), nullptr);
  // The repeated lookup would catch a first one that left an entry behind for the unknown index.
  EXPECT_EQ(api->InputPtr(7), nullptr);
  EXPECT_EQ(api->OutputPtr(7), nullptr);
  api->Run();
  EXPECT_TRUE(api->GetPowerData().empty());
}

TEST_F(XilinxRuntimeTest, KeepsThePhaseTimesOfTheLastProfiledRun) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  api->Run();
  EXPECT_EQ(api->GetMetricIpTime(), 0);
  Card().SetIpModel([](FakeXrtCard&, const FakeXrtCard::Arguments&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  });
  // Switched on after the object was built, so the run has to read the flag anew.
  profiler_.enabled = true;
  api->Run();
  const std::int64_t ip = api->GetMetricIpTime();
  // The time is in microseconds: the model sleeps for at least 2 ms, which is 2000.
  EXPECT_GE(ip, 2000);
  profiler_.enabled = false;
  api->Run();
  // A run without profiling leaves the earlier measurement in place instead of clearing it.
  EXPECT_EQ(api->GetMetricIpTime(), ip);
}

TEST_F(XilinxRuntimeTest, FailsWhenTheKernelDoesNotFinishInTime) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  // Shortened only after creation, and long enough to show a wait without slowing the suite.
  XrtManager::Instance().set_deadline(std::chrono::milliseconds(20));
  Card().SetIpModel([](FakeXrtCard&, const FakeXrtCard::Arguments&) { return false; });
  try {
    api->Run();
    ADD_FAILURE() << "the run succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The IP kernel did not finish before the deadline");
  }
}

TEST_F(XilinxRuntimeTest, RejectsAnArchitectureThatDoesNotParse) {
  test::ExpectWrongArchText(
      [&] { CreateIpApi("arch: NO_SUCH_PRESET", OneSubFunction(), profiler_); },
      "arch: NO_SUCH_PRESET");
  // The architecture must be parsed before the first buffer is created, so a rejected one leaves
  // nothing on the card.
  EXPECT_TRUE(Card().buffers_created().empty());
}

// The plug-in as the main library loads it: opened by file, its factory bound by name.
TEST_F(XilinxRuntimeTest, RunsThroughThePluginBoundary) {
  void* library = dlopen(NYRA_RUNTIME_LIBRARY, RTLD_LAZY);
  ASSERT_NE(library, nullptr) << dlerror();
  using Factory = std::unique_ptr<IpApi> (*)(const std::string&, const Function&, const Profiler&);
  const auto create = reinterpret_cast<Factory>(dlsym(library, "CreateIpApi"));
  ASSERT_NE(create, nullptr) << dlerror();
  // The model is set from the test program but runs for the plug-in's kernel, so both must reach
  // the same fake card.
  Card().SetIpModel(PlayFrom(0, 3));
  {
    // The block ends the object's life before dlclose, as the code that destroys it belongs to the
    // library.
    std::unique_ptr<IpApi> api = create(CardArch(2), OneSubFunction(), profiler_);
    for (int i = 0; i < 100; ++i) api->InputPtr(0)[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t*>& outputs = api->Run();
    ASSERT_EQ(outputs.size(), 1u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(outputs[0][i], i + 1 + i % 3) << i;
  }
  dlclose(library);
}

}  // namespace
}  // namespace nyra::axo
