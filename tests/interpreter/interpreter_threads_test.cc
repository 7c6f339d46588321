// The interpreter roads at several thread counts, on a machine taken as idle and as busy (the
// OpenMP teams, oneDNN's primitives and the int8 road's pool loops shrink to the calling
// thread): the outputs are the same bit for bit.
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_team.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_float_resnet18.h"
#include "support/host_int8_net.h"

namespace {

namespace ir = nyra::ir;
namespace ex = nyra::execute;
using nyra::threads::MachineLoad;

struct RoadCase {
  const char* name;
  ir::Module (*module)();
  const char* arch;
  const char* config;
};

ir::Module Int8ResNet18() { return nyra::test::HostInt8ResNet18(64, 64); }
ir::Module Float32ResNet18() { return nyra::test::HostFloatResNet18(64); }

const RoadCase kRoads[] = {
    {"Int8ResNet18", Int8ResNet18, "arch: AXOK185R0003",
     "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
     "max_acc_tile_height: 16\nmax_acc_tile_width: 32\ntarget: InterpreterHw\n"},
    {"Float32ResNet18", Float32ResNet18, "arch: AXOK160R0001",
     "max_tile_height: 64\nmax_tile_width: 64\ntarget: Interpreter"},
};

// Restores the OpenMP thread count and the measured load.
class InterpreterThreads : public testing::TestWithParam<int> {
 protected:
  void TearDown() override {
    omp_set_num_threads(saved_);
    nyra::threads::SetMachineLoad(MachineLoad::kMeasured);
  }

 private:
  int saved_ = omp_get_max_threads();
};

// Runs of a fresh executor on seeded inputs, built while the machine is taken as `built` and
// run while it is taken as `run`; the outputs.
std::vector<std::vector<float>> RunOnce(const std::vector<std::uint8_t>& artifact,
                                        const ir::Module& mod, MachineLoad built, MachineLoad run) {
  const std::string function = mod.functions.begin()->first;
  const ir::Graph& graph = mod.functions.begin()->second;
  std::vector<std::vector<float>> inputs = nyra::test::SeededInputs(graph), outputs;
  for (const ir::Tensor& out : graph.operators.back().get<ir::OutputNode>()->outputs) {
    outputs.emplace_back(static_cast<std::size_t>(out.shape.size), -1.0f);
  }
  ex::IoBuffers io;
  for (auto& buffer : inputs) io.push_back(buffer.data());
  for (auto& buffer : outputs) io.push_back(buffer.data());
  nyra::threads::SetMachineLoad(built);
  const auto executor = ex::CreateExecutor(artifact, ex::DeviceRunTarget::NONE);
  nyra::threads::SetMachineLoad(run);
  ex::Execute(executor.get(), function, io);
  // Twice: the second run finds the plans and constant weights the first one left.
  ex::Execute(executor.get(), function, io);
  return outputs;
}

TEST_P(InterpreterThreads, OutputsAreTheSameAtEveryTeamIdleAndBusy) {
  const RoadCase& road = kRoads[GetParam()];
  const ir::Module mod = road.module();
  const std::vector<std::uint8_t> artifact = nyra::compile::Compile(mod, road.arch, road.config);

  omp_set_num_threads(1);
  const std::vector<std::vector<float>> want =
      RunOnce(artifact, mod, MachineLoad::kIdle, MachineLoad::kIdle);
  ASSERT_FALSE(want.empty());

  struct Setting {
    int threads;
    MachineLoad built, run;
  };
  // Busy, every barrier team shrinks to the calling thread and the pool's loops to a few
  // threads; the machine may also turn busy or idle between building an executor's primitives
  // and running them.
  constexpr MachineLoad kIdle = MachineLoad::kIdle, kBusy = MachineLoad::kBusy;
  for (const Setting setting :
       {Setting{2, kIdle, kIdle}, Setting{8, kIdle, kIdle}, Setting{2, kBusy, kBusy},
        Setting{8, kBusy, kBusy}, Setting{8, kIdle, kBusy}, Setting{8, kBusy, kIdle},
        Setting{8, MachineLoad::kMeasured, MachineLoad::kMeasured}}) {
    SCOPED_TRACE(testing::Message()
                 << road.name << " at " << setting.threads << " threads, load built "
                 << static_cast<int>(setting.built) << " run " << static_cast<int>(setting.run));
    omp_set_num_threads(setting.threads);
    const std::vector<std::vector<float>> got = RunOnce(artifact, mod, setting.built, setting.run);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size());
      EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), got[i].size() * sizeof(float)), 0)
          << "output " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, InterpreterThreads, testing::Range(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(kRoads[info.param].name);
                         });

}  // namespace
