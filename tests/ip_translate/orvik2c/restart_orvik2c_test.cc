// A kept program and a restarted main-IP simulator: after Restart every memory, activation
// table, port, semaphore and unit is as built (the accumulators hold the noise they were built
// with), and a run of the kept program then gives the cycles, external bytes, instruction trace
// and locked-state report of the simulator's first run; a restart is refused while events are
// pending, and a record that does not decode is kept nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/axo_simulator.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

using testing::DataSema;
using testing::Ip;
using testing::Load;
using testing::MainPreset;
using testing::SimProgram;
using testing::Store;

const axo::Unit kRestartLoad0 = Ip(axo::Mod::LoadTile, 0);
const axo::Unit kRestartWeights0 = Ip(axo::Mod::LoadWeight, 0);
const axo::Unit kRestartStore0 = Ip(axo::Mod::StoreTile, 0);
const axo::Unit kRestartConv0 = Ip(axo::Mod::Convolution, 0);
const axo::Unit kRestartAct0 = Ip(axo::Mod::Act, 0);

constexpr int kRestartBufferBytes = 1 << 14;

// A load of `height` rows of 64 weights, `input_stride` apart, from external offset 4096 into
// weight address 0.
axo::MatMulLoadTile WeightLoad(uint32_t height, uint32_t input_stride, uint32_t output_stride) {
  axo::MatMulLoadTile weights;
  weights.local_addr = {0};
  weights.input_height = height;
  weights.input_width = 64;
  weights.input_stride = input_stride;
  weights.output_stride = output_stride;
  weights.dest_mem_type = axo::MemType::WeightMem;
  weights.ddr_offset = 4096;
  return weights;
}

// Touches every kind of state: a tile into the data memory, a matrix into the weight memory, a
// 1 x 1 convolution over the data into the accumulators, a bias setup of activation unit 0,
// and a store of the loaded tile back to the external buffer behind the first load.
SimProgram<> EveryMemoryProgram() {
  const axo::Sema raw = DataSema(kRestartLoad0, kRestartStore0);
  axo::LoadTile data = Load();
  data.incs[raw] = true;
  axo::MatMulLoadTile weights = WeightLoad(2, 2, 4);
  axo::Convolution conv;
  conv.input_height = conv.input_width = conv.input_stride = 8;
  conv.kernel_height = conv.kernel_width = 1;
  conv.x_stride = conv.y_stride = 1;
  conv.output_height = conv.output_width = 8;
  conv.output_addr = 64;
  axo::BiasAddSetup bias;
  bias.enable_flag = true;
  axo::StoreTile store = Store();
  store.decs[raw] = true;
  store.ddr_offset = 8192;
  SimProgram<> program;
  program.Add(kRestartLoad0, data)
      .Add(kRestartWeights0, weights)
      .Add(kRestartConv0, conv)
      .Add(kRestartAct0, bias)
      .Add(kRestartStore0, store);
  return program;
}

void FillExternalBuffer(AxoSimulator& sim) {
  sim.ResizeDataBuffer(kRestartBufferBytes);
  for (int i = 0; i < kRestartBufferBytes; ++i) {
    sim.DataBufferPtr()[i] = static_cast<uint8_t>(i * 7 + 3);
  }
}

std::string ReadRestartFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one run leaves: its cycles, the external buffer and the instruction trace.
struct RunResult {
  int cycles = 0;
  std::vector<uint8_t> buffer;
  std::string prv;
  std::string row;
};

RunResult RunKept(AxoSimulator& sim, int program) {
  FillExternalBuffer(sim);
  sim.LoadProgram(program);
  EXPECT_TRUE(sim.DoIt(0));
  const test::TempDir dir;
  sim.DumpInstructionTrace(dir.path());
  return RunResult{
      sim.GetElapsedLatency(),
      std::vector<uint8_t>(sim.DataBufferPtr(), sim.DataBufferPtr() + kRestartBufferBytes),
      ReadRestartFile(dir.path() / "sim.trace.prv"), ReadRestartFile(dir.path() / "sim.trace.row")};
}

void ExpectSameRun(const RunResult& got, const RunResult& want) {
  EXPECT_EQ(got.cycles, want.cycles);
  EXPECT_TRUE(got.buffer == want.buffer) << "the external buffers differ";
  EXPECT_EQ(got.prv, want.prv);
  EXPECT_EQ(got.row, want.row);
}

TEST(SimulatorRestart, BringsBackTheBuiltState) {
  AxoSimulator sim(MainPreset(), {}, {});
  const auto built_acc = sim.acc_mem();
  const auto built_data = sim.data_mem();
  const auto built_weights = sim.weight_mem();
  const auto built_ports = sim.ports_left();
  const int program = sim.KeepProgram(EveryMemoryProgram().Records());
  RunKept(sim, program);
  ASSERT_NE(sim.data_mem(), built_data);
  ASSERT_NE(sim.weight_mem(), built_weights);
  ASSERT_NE(sim.acc_mem(), built_acc);
  ASSERT_TRUE(sim.act_states().at(0).bias_enable);
  ASSERT_FALSE(sim.semaphores().empty());

  ASSERT_TRUE(sim.Restart());
  EXPECT_EQ(sim.GetElapsedLatency(), 0);
  EXPECT_TRUE(sim.data_mem() == built_data);
  EXPECT_TRUE(sim.weight_mem() == built_weights);
  EXPECT_TRUE(sim.acc_mem() == built_acc) << "the accumulators hold other noise";
  EXPECT_EQ(sim.ports_left(), built_ports);
  EXPECT_TRUE(sim.semaphores().empty());
  EXPECT_TRUE(sim.modules().empty());
  for (const ActState& state : sim.act_states()) {
    const ActState fresh(sim.arch());
    EXPECT_FALSE(state.bias_enable);
    EXPECT_EQ(state.bias, fresh.bias);
  }
  EXPECT_EQ(sim.act_states().size(), static_cast<size_t>(sim.arch().act_unit_count));
}

// What one kind of instruction writes in the data and weight memories, away from address 0 and
// across the blocks a restart zeroes them by, is zeroed by a restart.
struct WriteCase {
  const char* name;
  std::function<void(SimProgram<>&)> add;
};

class SimulatorRestartWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SimulatorRestartWrites, AreZeroedAgain) {
  AxoSimulator sim(MainPreset(), {}, {});
  const auto built_data = sim.data_mem();
  const auto built_weights = sim.weight_mem();
  SimProgram<> program;
  GetParam().add(program);
  const int kept = sim.KeepProgram(program.Records());
  RunKept(sim, kept);
  ASSERT_FALSE(sim.data_mem() == built_data && sim.weight_mem() == built_weights);
  ASSERT_TRUE(sim.Restart());
  EXPECT_TRUE(sim.data_mem() == built_data);
  EXPECT_TRUE(sim.weight_mem() == built_weights);
}

const WriteCase kWriteCases[] = {
    {"TileRowsFarApart",
     [](SimProgram<>& p) {
       axo::LoadTile r = Load(1000);
       r.local_addr.push_back(5000);
       r.tile_height = 3;
       r.tile_width = 4;
       r.local_stride = 1500;
       p.Add(kRestartLoad0, r);
     }},
    // Four blocks of rows, the last row ending on the last block's end.
    {"TileRowsUpToABlocksEnd",
     [](SimProgram<>& p) {
       axo::LoadTile r = Load(1000);
       r.tile_height = 4;
       r.tile_width = 24;
       r.local_stride = 1024;
       p.Add(kRestartLoad0, r);
     }},
    {"MatrixIntoTheDataMemory",
     [](SimProgram<>& p) {
       axo::MatMulLoadTile r = WeightLoad(16, 1, 1);
       r.dest_mem_type = axo::MemType::DataMem;
       r.local_addr = {2040, 70000};
       p.Add(kRestartWeights0, r);
     }},
    {"MatrixBlocksIntoTheWeightMemory",
     [](SimProgram<>& p) {
       axo::MatMulLoadTile r = WeightLoad(3, 1, 1000);
       r.input_width = 64 * 4;
       r.local_addr = {4090};
       p.Add(kRestartWeights0, r);
     }},
    {"Bf16PipelineRows",
     [](SimProgram<>& p) {
       axo::RunPipelineBf16 r;
       r.pattern_selector = 1;
       r.output_addr = {3000, 9000};
       r.input0_height = 2;
       r.input0_width = 5;
       r.output_stride = 1100;
       p.Add(kRestartAct0, r);
     }},
    // The scale reads what a pipeline of the same unit wrote before it (a scale of zeros would
    // write zeros).
    {"Bf16ScaleOfAPipelinesOutput",
     [](SimProgram<>& p) {
       axo::RunPipelineBf16 pipe;
       pipe.pattern_selector = 1;
       pipe.output_addr = {0};
       pipe.input0_height = 1;
       pipe.input0_width = 40;
       pipe.output_stride = 40;
       axo::RunScale r;
       r.bf16_enable = true;
       r.input_stride = 8;
       r.output_addr = {12274};  // the last word the first of its block
       r.output_height = 3;
       r.output_width = 5;
       p.Add(kRestartAct0, pipe).Add(kRestartAct0, r);
     }},
    {"Bf16PoolOfEmptyWindows",
     [](SimProgram<>& p) {
       axo::RunMaxPoolBf16 r;
       r.output_addr = {8190};
       r.output_height = 2;
       r.output_width = 4;
       r.input_height = r.input_width = r.input_stride = 2;
       r.x_stride = r.y_stride = 1;
       p.Add(kRestartAct0, r);
     }},
    // The int8 runs write the output zero point of slot 0 (5), set by a setup that reads only
    // the zero weight memory, or the padding value (9) of windows in the padding; the scale
    // and the pool read a pipeline's output. dest_mem_type naming the weight memory changes
    // nothing: the runs write the data memory.
    {"Int8PipelineRows",
     [](SimProgram<>& p) {
       axo::RequantizeSetup rq;
       rq.output_zero_point = 5;
       axo::RunPipeline r;
       r.pattern_selector = 2;
       r.output_addr = {3000, 9000};
       r.input0_height = 2;
       r.input0_width = 5;
       r.output_stride = 1100;
       r.dest_mem_type = axo::MemType::WeightMem;
       p.Add(kRestartAct0, rq).Add(kRestartAct0, r);
     }},
    {"Int8ScaleOfAPipelinesOutput",
     [](SimProgram<>& p) {
       axo::RequantizeSetup rq;
       rq.output_zero_point = 5;
       axo::RunPipeline pipe;
       pipe.pattern_selector = 2;
       pipe.output_addr = {0};
       pipe.input0_height = 1;
       pipe.input0_width = 40;
       pipe.output_stride = 40;
       axo::RunScale r;
       r.input_stride = 8;
       r.output_addr = {12274};
       r.output_height = 3;
       r.output_width = 5;
       p.Add(kRestartAct0, rq).Add(kRestartAct0, pipe).Add(kRestartAct0, r);
     }},
    {"Int8PoolOfPaddedWindows",
     [](SimProgram<>& p) {
       axo::RunMaxPool r;
       r.output_addr = {2046, 8190};
       r.output_height = 2;
       r.output_width = 4;
       r.input_height = r.input_width = r.input_stride = 2;
       r.pool_height = r.pool_width = 2;
       r.top_pad = r.left_pad = 1;
       r.x_stride = r.y_stride = 1;
       r.pad_value = 9;
       r.dest_mem_type = axo::MemType::WeightMem;
       p.Add(kRestartAct0, r);
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SimulatorRestartWrites, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Loads of fewer channels than lanes, onto rows that hold zeros or that an instruction before
// wrote in every lane: the data memory a run leaves is what the traced run (every byte written
// one by one) leaves, a restart zeroes it, and the run after it leaves the same memory.
struct ShallowLoadCase {
  const char* name;
  std::function<void(SimProgram<>&)> add;
};

class SimulatorRestartShallowLoads : public ::testing::TestWithParam<ShallowLoadCase> {};

TEST_P(SimulatorRestartShallowLoads, LeaveWhatTheTracedRunLeaves) {
  SimProgram<> program;
  GetParam().add(program);
  AxoSimulator traced(MainPreset(), {}, {});
  const test::TempDir dir;
  traced.SetTraceTransactions(dir.path(), program.Records());
  RunKept(traced, traced.KeepProgram(program.Records()));

  AxoSimulator sim(MainPreset(), {}, {});
  const auto built_data = sim.data_mem();
  const int kept = sim.KeepProgram(program.Records());
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunKept(sim, kept);
    EXPECT_TRUE(sim.data_mem() == traced.data_mem());
    ASSERT_TRUE(sim.Restart());
    EXPECT_TRUE(sim.data_mem() == built_data);
  }
}

// An int8 pipeline on activation unit 0 writing the output zero point 5 into every lane of
// `rows` rows from `addr`, then `load` once it is done.
void PipelineThenLoad(SimProgram<>& p, uint32_t addr, uint32_t rows, axo::LoadTile load) {
  const axo::Sema done = DataSema(kRestartAct0, kRestartLoad0);
  axo::RequantizeSetup rq;
  rq.output_zero_point = 5;
  axo::RunPipeline pipe;
  pipe.pattern_selector = 2;
  pipe.output_addr = {addr};
  pipe.input0_height = 1;
  pipe.input0_width = rows;
  pipe.output_stride = rows;
  pipe.incs[done] = true;
  load.decs[done] = true;
  p.Add(kRestartAct0, rq).Add(kRestartAct0, pipe).Add(kRestartLoad0, load);
}

axo::LoadTile ShallowLoad(uint32_t addr, uint32_t depth, uint8_t duplicate = 0) {
  axo::LoadTile r = Load(addr, depth);
  r.stride = 8;
  r.duplicate = duplicate;
  return r;
}

const ShallowLoadCase kShallowLoadCases[] = {
    {"OntoZeros", [](SimProgram<>& p) { p.Add(kRestartLoad0, ShallowLoad(100, 3)); }},
    {"OntoAPipelinesRows", [](SimProgram<>& p) { PipelineThenLoad(p, 0, 80, ShallowLoad(10, 3)); }},
    {"DuplicatedOntoAPipelinesRows",
     [](SimProgram<>& p) { PipelineThenLoad(p, 0, 80, ShallowLoad(10, 3, 1)); }},
    // In the block of the pipeline's rows, not on them.
    {"BesideAPipelinesRows",
     [](SimProgram<>& p) { PipelineThenLoad(p, 500, 40, ShallowLoad(100, 3)); }},
    // The second load's rows end on the first's.
    {"OntoADeeperLoad",
     [](SimProgram<>& p) {
       p.Add(kRestartLoad0, ShallowLoad(2040, 64)).Add(kRestartLoad0, ShallowLoad(2000, 3));
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SimulatorRestartShallowLoads,
                         ::testing::ValuesIn(kShallowLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatorRestart, ARestartedRunEqualsTheFirstRunAndAFreshSimulatorsRun) {
  AxoSimulator sim(MainPreset(), {}, {});
  const int program = sim.KeepProgram(EveryMemoryProgram().Records());
  const RunResult first = RunKept(sim, program);
  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(sim.Restart());
    ExpectSameRun(RunKept(sim, program), first);
  }
  // A fresh simulator handed the records unit by unit.
  AxoSimulator fresh(MainPreset(), {}, {});
  FillExternalBuffer(fresh);
  EveryMemoryProgram().GiveTo(fresh);
  ASSERT_TRUE(fresh.DoIt(0));
  const test::TempDir dir;
  fresh.DumpInstructionTrace(dir.path());
  ExpectSameRun(first, RunResult{fresh.GetElapsedLatency(),
                                 std::vector<uint8_t>(fresh.DataBufferPtr(),
                                                      fresh.DataBufferPtr() + kRestartBufferBytes),
                                 ReadRestartFile(dir.path() / "sim.trace.prv"),
                                 ReadRestartFile(dir.path() / "sim.trace.row")});
}

// The second store waits for a semaphore nothing signals: the report counts the one start
// ("2/  2") and lists the semaphores the run touched, in every run.
TEST(SimulatorRestart, ALockedRunAfterARestartGivesTheFirstRunsReport) {
  AxoSimulator sim(MainPreset(), {}, {});
  const axo::Sema never = DataSema(kRestartWeights0, kRestartStore0);
  axo::StoreTile blocked = Store(4096 * 2);
  blocked.decs[never] = true;
  SimProgram<> locked = EveryMemoryProgram();
  locked.Add(kRestartStore0, blocked);
  const int program = sim.KeepProgram(locked.Records());
  // A narrowed instruction set is announced once, on stderr, when it is first read: read it
  // before the captures, so that only the runs' reports are compared.
  (void)cpu::KernelIsa();
  std::vector<std::string> reports;
  for (int run = 0; run < 2; ++run) {
    if (run > 0) {
      ASSERT_TRUE(sim.Restart());
    }
    FillExternalBuffer(sim);
    sim.LoadProgram(program);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sim.DoIt(0));
    reports.push_back(::testing::internal::GetCapturedStderr());
  }
  EXPECT_NE(reports[0].find("  2/  2 "), std::string::npos) << reports[0];
  EXPECT_EQ(reports[1], reports[0]);
}

// A weight load and then every setup kind on activation unit 0, each reading the loaded
// weights: a run changes every table of the unit.
SimProgram<> EveryActivationTableProgram() {
  const axo::Sema loaded{kRestartWeights0, kRestartAct0, axo::Mem{axo::Mem::WeightMem, 0}, 0};
  axo::MatMulLoadTile weights = WeightLoad(16, 64, 1);
  weights.incs[loaded] = true;
  axo::BiasAddSetupBf16 bf16_bias;
  bf16_bias.enable_flag = bf16_bias.scale_enable = true;
  bf16_bias.decs[loaded] = true;
  axo::ApproxSetupBf16 approx;
  approx.act_scale_inv = 0x3f80;
  approx.act_zero_point = 0x4000;
  axo::BiasAddSetup bias;
  bias.enable_flag = true;
  axo::ActivationSetup activation;
  activation.activation_type = 3;
  axo::RequantizeSetup requantize;
  requantize.slot_selector = 2;
  requantize.input_zero_point = 5;
  requantize.output_zero_point = 7;
  SimProgram<> program;
  program.Add(kRestartWeights0, weights)
      .Add(kRestartAct0, bf16_bias)
      .Add(kRestartAct0, approx)
      .Add(kRestartAct0, axo::ConversionSetupBf16{})
      .Add(kRestartAct0, bias)
      .Add(kRestartAct0, activation)
      .Add(kRestartAct0, requantize);
  for (int32_t d = 0; d < 2; ++d) {
    axo::ScaleSetup scale;
    scale.dimension_selector = d;
    scale.dimension_size = 64;
    scale.dimension_offset = 3;
    program.Add(kRestartAct0, scale);
  }
  return program;
}

// The names of the tables in which `got` differs from `want`.
std::vector<std::string> ActStateDifferences(const ActState& got, const ActState& want) {
  std::vector<std::string> out;
  const auto note = [&](const char* name, bool same) {
    if (!same) out.emplace_back(name);
  };
  const auto raw = [](const std::vector<brain_float::bf16>& v) {
    std::vector<uint16_t> r;
    for (const brain_float::bf16 x : v) r.push_back(x.Raw());
    return r;
  };
  note("bf16_bias_enable", got.bf16_bias_enable == want.bf16_bias_enable);
  note("bf16_bias", got.bf16_bias == want.bf16_bias);
  note("bias_enable", got.bias_enable == want.bias_enable);
  note("bias", got.bias == want.bias);
  note("lut_slope", raw(got.lut_slope) == raw(want.lut_slope));
  note("lut_intercept", raw(got.lut_intercept) == raw(want.lut_intercept));
  note("lut_scale", got.lut_scale.Raw() == want.lut_scale.Raw());
  note("lut_zero_point", got.lut_zero_point.Raw() == want.lut_zero_point.Raw());
  note("conversion_scale", raw(got.conversion_scale) == raw(want.conversion_scale));
  note("conversion_zero_point", raw(got.conversion_zero_point) == raw(want.conversion_zero_point));
  note("bf16_scale", got.bf16_scale == want.bf16_scale);
  note("bf16_scale_enable", got.bf16_scale_enable == want.bf16_scale_enable);
  note("activation_type", got.activation_type == want.activation_type);
  note("activation_clip_max", got.activation_clip_max == want.activation_clip_max);
  note("activation_offset", got.activation_offset == want.activation_offset);
  note("requant_multiplier", got.requant_multiplier == want.requant_multiplier);
  note("requant_shift", got.requant_shift == want.requant_shift);
  note("requant_zero_point", got.requant_zero_point == want.requant_zero_point);
  note("scale_extent", got.scale_extent == want.scale_extent);
  note("scale_source", got.scale_source == want.scale_source);
  note("scale_weight", got.scale_weight == want.scale_weight);
  note("scale_bits", got.scale_bits == want.scale_bits);
  return out;
}

// What a run leaves in the simulator's memories and activation units, but the accumulators,
// whose power-up noise differs from simulator to simulator.
void ExpectSameInside(const AxoSimulator& got, const AxoSimulator& want) {
  EXPECT_TRUE(got.data_mem() == want.data_mem()) << "the data memories differ";
  EXPECT_TRUE(got.weight_mem() == want.weight_mem()) << "the weight memories differ";
  ASSERT_EQ(got.act_states().size(), want.act_states().size());
  for (size_t a = 0; a < got.act_states().size(); ++a) {
    EXPECT_THAT(ActStateDifferences(got.act_states()[a], want.act_states()[a]),
                ::testing::IsEmpty())
        << "activation unit " << a;
  }
  EXPECT_EQ(got.ports_left(), want.ports_left());
  ASSERT_EQ(got.semaphores().size(), want.semaphores().size());
  auto w = want.semaphores().begin();
  for (const auto& [sema, counter] : got.semaphores()) {
    EXPECT_EQ(sema, w->first);
    EXPECT_EQ(counter.count, w->second.count);
    EXPECT_EQ(counter.seen, w->second.seen);
    ++w;
  }
}

TEST(SimulatorRestart, EveryActivationTableIsAsBuiltAgain) {
  AxoSimulator sim(MainPreset(), {}, {});
  const int program = sim.KeepProgram(EveryActivationTableProgram().Records());
  RunKept(sim, program);
  const ActState fresh(sim.arch());
  // The fixture must reach every table (all but the architecture's scale extent), or the
  // check after the restart proves nothing.
  EXPECT_THAT(ActStateDifferences(sim.act_states().at(0), fresh),
              ::testing::ElementsAre(
                  "bf16_bias_enable", "bf16_bias", "bias_enable", "bias", "lut_slope",
                  "lut_intercept", "lut_scale", "lut_zero_point", "conversion_scale",
                  "conversion_zero_point", "bf16_scale", "bf16_scale_enable", "activation_type",
                  "activation_clip_max", "activation_offset", "requant_multiplier", "requant_shift",
                  "requant_zero_point", "scale_source", "scale_weight", "scale_bits"));
  ASSERT_TRUE(sim.Restart());
  for (const ActState& state : sim.act_states()) {
    EXPECT_THAT(ActStateDifferences(state, fresh), ::testing::IsEmpty());
  }
}

// Two different programs in a row on one simulator, each run after a restart, leave what each
// leaves on a fresh simulator, in either order.
TEST(SimulatorRestart, ProgramsInARowLeaveWhatEachLeavesOnAFreshSimulator) {
  const SimProgram<> programs[] = {EveryMemoryProgram(), EveryActivationTableProgram()};
  for (int first = 0; first < 2; ++first) {
    AxoSimulator sim(MainPreset(), {}, {});
    const int kept[] = {sim.KeepProgram(programs[0].Records()),
                        sim.KeepProgram(programs[1].Records())};
    RunKept(sim, kept[first]);
    ASSERT_TRUE(sim.Restart());
    const RunResult second = RunKept(sim, kept[1 - first]);
    AxoSimulator fresh(MainPreset(), {}, {});
    const int alone = fresh.KeepProgram(programs[1 - first].Records());
    ExpectSameRun(second, RunKept(fresh, alone));
    ExpectSameInside(sim, fresh);
  }
}

TEST(SimulatorRestart, IsRefusedWhileEventsArePending) {
  AxoSimulator sim(MainPreset(), {}, {});
  SimProgram<> program;
  // Its completion throws; its release stays queued.
  program.Add(kRestartLoad0, axo::DataMemToAccMem{});
  program.GiveTo(sim);
  EXPECT_THROW(sim.DoIt(0), std::runtime_error);
  const int time = sim.GetElapsedLatency();
  EXPECT_FALSE(sim.Restart());
  EXPECT_EQ(sim.GetElapsedLatency(), time);
  EXPECT_FALSE(sim.modules().empty());
}

TEST(SimulatorRestart, ARecordThatDoesNotDecodeIsKeptNowhere) {
  AxoSimulator sim(MainPreset(), {}, {});
  auto records = EveryMemoryProgram().Records();
  records.begin()->second.push_back({0xff, 0x00, 0x13});
  std::string set_error;
  try {
    for (const auto& [unit, list] : records) sim.SetInstructions(unit, list);
  } catch (const std::runtime_error& e) {
    set_error = e.what();
  }
  ASSERT_FALSE(set_error.empty());
  EXPECT_THAT([&] { sim.KeepProgram(records); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(set_error)));
  EXPECT_THROW(sim.LoadProgram(0), std::out_of_range);
  // The numbers count kept programs only.
  EXPECT_EQ(sim.KeepProgram(EveryMemoryProgram().Records()), 0);
}

}  // namespace
}  // namespace nyra::sim
