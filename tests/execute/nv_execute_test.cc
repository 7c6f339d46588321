// Executors and run metrics: the metric texts, the empty and interpreter executors built from
// artifacts, and the refusals of executor creation.
#include "execute/nv_execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "interpreter/interpreter.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::execute {
namespace {

using compile::ExecutionTarget;
using Type = ExecutorMetrics::MetricsType;

TEST(ExecutorMetrics, PrintsEachTypeInNameOrder) {
  ExecutorMetricsImpl m;
  EXPECT_EQ(m.AsString(Type::Performance), "");
  EXPECT_EQ(m.AsString(Type::Power), "");
  m.Add("b", 2, Type::Power);
  m.Add({{"c", 3}, {"a", 1}}, Type::Performance);
  EXPECT_EQ(m.AsString(Type::Performance), "a=1,c=3");
  EXPECT_EQ(m.AsString(Type::Power), "b=2");
  m.Add("a", std::numeric_limits<std::uint64_t>::max(), Type::Power);
  EXPECT_EQ(m.AsString(Type::Power), "a=18446744073709551615,b=2");
  EXPECT_EQ(m.AsString(Type::Performance), "c=3");
  m.values["untyped"] = "1";
  EXPECT_THROW(m.AsString(Type::Power), std::out_of_range);
}

TEST(GetSimMetrics, GivesCyclesClockAndTime) {
  EXPECT_EQ(GetSimMetrics(1000000, 800).AsString(Type::Performance),
            "freq_mhz=800,sim_time_us=1250,total_sim_cycles=1000000");
  EXPECT_EQ(GetSimMetrics(799, 800).values.at("sim_time_us"), "0");
  EXPECT_EQ(GetSimMetrics(5, 800).AsString(Type::Power), "");
  EXPECT_THROW(GetSimMetrics(5, 0), std::invalid_argument);
}

TEST(EmptyExecutor, CopiesTheIdentityBytes) {
  const auto executor =
      CreateExecutor(compile::WriteEmptyArtifact({0, 1, 3}), DeviceRunTarget::ACHRONIX);
  std::vector<std::uint8_t> in{1, 2, 3, 4};
  std::vector<std::uint8_t> out(4, 9);
  IoBuffers io{in.data(), out.data()};
  const ExecutorMetrics metrics = Execute(executor.get(), "whatever", io);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 9}));
  EXPECT_TRUE(metrics.values.empty());

  IoBuffers short_io{in.data()};
  EXPECT_THROW(executor->Run("f", short_io), std::out_of_range);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 9}));

  IoBuffers none{nullptr, nullptr};
  EXPECT_TRUE(EmptyExecutor({0, 1, 0}).Run("f", none).values.empty());
  EXPECT_THROW(EmptyExecutor({0, 1, -1}).Run("f", io), std::runtime_error);
}

TEST(Execute, RefusesANullExecutor) {
  IoBuffers io;
  try {
    Execute(nullptr, "f", io);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'executor' Must be non NULL");
  }
}

std::vector<std::uint8_t> InterpreterArtifact(ExecutionTarget target, const std::string& arch,
                                              ir::InternalModule module) {
  compile::InterpreterArtifact artifact;
  artifact.target = target;
  artifact.cfg = "max_tile_height: 64\nmax_tile_width: 64\ntarget: Interpreter";
  artifact.arch = arch;
  artifact.module = std::move(module);
  return compile::WriteInterpreterArtifact(artifact);
}

ir::InternalModule CnnModule() { return compile::passTransformToInternalIr(test::HostCnnModule()); }

TEST(CreateExecutor, RefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> artifact;
  };
  std::vector<std::uint8_t> quantizer =
      InterpreterArtifact(ExecutionTarget::Quantizer, "arch: AXOK160R0001", CnnModule());
  std::vector<std::uint8_t> sim_bf16 = quantizer;
  sim_bf16[0] = 9;
  std::vector<std::uint8_t> unknown = quantizer;
  unknown[0] = 10;
  for (const Case& c :
       {Case{"quantizer", quantizer}, Case{"sim_bf16", sim_bf16}, Case{"unknown", unknown}}) {
    try {
      CreateExecutor(c.artifact, DeviceRunTarget::NONE);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Error: target is not supported") << c.name;
    }
  }

  ir::InternalModule two = CnnModule();
  two.functions["second"] = two.functions.begin()->second;
  try {
    CreateExecutor(InterpreterArtifact(ExecutionTarget::Interpreter, "arch: AXOK160R0001", two),
                   DeviceRunTarget::NONE);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Received more than 1 Module Function"),
              std::string::npos);
  }
  std::vector<std::uint8_t> truncated =
      InterpreterArtifact(ExecutionTarget::Interpreter, "arch: AXOK160R0001", CnnModule());
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(CreateExecutor(truncated, DeviceRunTarget::NONE), std::runtime_error);
}

// A stored graph from damaged bytes is validated before it is bound: a node that reads a tensor
// as another type than its producer makes is refused naming the tensor, as Compile's validation
// refuses it, instead of reading the buffer by the wrong element size.
TEST(CreateExecutor, RefusesAStoredGraphThatDoesNotHoldTogether) {
  ir::InternalModule module = CnnModule();
  int retyped = 0;
  for (ir::InternalNodeVariant& node : module.functions.begin()->second.operators) {
    if (auto* relu = node.get<ir::ReLU>()) {
      relu->input.type = ir::DataType::Int8;
      ++retyped;
    }
  }
  ASSERT_EQ(retyped, 1);
  try {
    CreateExecutor(InterpreterArtifact(ExecutionTarget::Interpreter, "arch: AXOK160R0001", module),
                   DeviceRunTarget::NONE);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Mismatch tensor types at id "), std::string::npos)
        << e.what();
  }
}

// An architecture or compiler configuration text from an artifact that does not parse is a user
// error naming the text on every executor road; it once escaped as an exception of no user-error
// type. The architecture is parsed for every interpreter target, the plain float one included;
// the simulator executors parse it before they look up the function.
TEST(Executors, NameTheArchitectureOrConfigurationTextThatDoesNotParse) {
  const auto interpreter_with = [](const std::string& cfg, const std::string& arch) {
    compile::InterpreterArtifact artifact;
    artifact.target = ExecutionTarget::Interpreter;
    artifact.cfg = cfg;
    artifact.arch = arch;
    artifact.module = CnnModule();
    return compile::WriteInterpreterArtifact(artifact);
  };
  const std::string cfg = "max_tile_height: 64\nmax_tile_width: 64\ntarget: Interpreter";
  const auto create = [](std::vector<std::uint8_t> artifact) {
    return [artifact] { CreateExecutor(artifact, DeviceRunTarget::NONE); };
  };
  const auto run = [](std::vector<std::uint8_t> artifact) {
    return [artifact] {
      const auto executor = CreateExecutor(artifact, DeviceRunTarget::NONE);
      IoBuffers io;
      executor->Run("main", io);
    };
  };
  const auto run_simulator = [](const std::string& arch) {
    return [arch] {
      SimExecutor executor;
      executor.arch = arch;
      executor.functions["main"];
      IoBuffers io;
      executor.Run("main", io);
    };
  };
  const auto run_verilator = [](const std::string& arch) {
    return [arch] {
      VerilatorSimExecutor executor;
      executor.arch = arch;
      executor.functions["main"];
      IoBuffers io;
      executor.Run("main", io);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string message;
  };
  const Case cases[] = {
      {"interpreter_unknown_preset", create(interpreter_with(cfg, "arch: nothing")),
       "Wrong arch config 'arch: nothing': 'nothing' is not a preset; the presets are " +
           ArchPresetNames()},
      {"interpreter_list", create(interpreter_with(cfg, "[not, a, map]")),
       "Wrong arch config '[not, a, map]'"},
      {"interpreter_configuration", create(interpreter_with("- a list", "arch: AXOK160R0001")),
       "Wrong compiler config '- a list'"},
      {"simulator_unknown_preset",
       run(compile::WriteSimArtifact(100, 1, "arch: NO_SUCH_PRESET", {{"main", {}}})),
       "Wrong arch config 'arch: NO_SUCH_PRESET': 'NO_SUCH_PRESET' is not a preset; the presets "
       "are " +
           ArchPresetNames()},
      {"simulator_empty", run_simulator(""), "Wrong arch config ''"},
      {"verilator_unknown_preset", run_verilator("arch: AXOM180R9999"),
       "Wrong arch config 'arch: AXOM180R9999'"},
  };
  for (const Case& c : cases) {
    std::string thrown = "nothing";
    ::testing::internal::CaptureStdout();  // the readers' own report of a rejected text
    try {
      c.act();
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    } catch (const std::exception& e) {
      thrown = std::string("an exception of another type: ") + e.what();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(thrown, c.message) << c.name;
  }
}

// The largest difference between `count` floats at `actual` and `expected`, relative to the
// largest magnitude of `expected`.
double RelativeDifference(const float* actual, const float* expected, std::size_t count) {
  double worst = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    worst = std::max(worst, std::fabs(double{actual[i]} - expected[i]));
    largest = std::max(largest, std::fabs(double{expected[i]}));
  }
  return largest > 0.0 ? worst / largest : worst;
}

// The interpreter executor runs the module's function by its name and gives
// what a bare interpreter gives, for the outputs and for every intermediate tensor, within
// float32 rounding: it runs each convolution with its bias and activation as one oneDNN
// primitive, whose kernel may add in another order than the unfused chain (it does with
// oneDNN's AVX2 kernels).
TEST(InterpreterExecutor, RunsTheModuleLikeTheInterpreter) {
  constexpr double kTolerance = 1e-5;
  const ir::InternalModule module = CnnModule();
  const auto executor = CreateExecutor(
      InterpreterArtifact(ExecutionTarget::Interpreter, "arch: AXOK160R0001", module),
      DeviceRunTarget::XILINX_U50);
  std::vector<float> input = test::SeededValues(3 * 8 * 8, 7);
  std::vector<float> output(2 * 4 * 4);
  IoBuffers io{input.data(), output.data()};
  const ExecutorMetrics metrics = Execute(executor.get(), module.functions.begin()->first, io);
  ASSERT_EQ(metrics.values.size(), 1u);
  EXPECT_EQ(metrics.types.at("profiling_runtime"), Type::Performance);

  const auto reference = interpreter::CreateInterpreter(
      module.functions.begin()->second, "cnn", ExecutionTarget::Interpreter,
      interpreter::CompatibilityMode::NONE, *Arch::FromString("arch: AXOK160R0001"),
      compile::CCfg());
  std::vector<float> expected(output.size());
  reference->Run({input.data(), expected.data()});
  EXPECT_LE(RelativeDifference(output.data(), expected.data(), output.size()), kTolerance);

  const auto& access = dynamic_cast<const InterpreterExecutor&>(*executor);
  ASSERT_EQ(access.GetInterpreterNodeList(), reference->GetInterpreterNodeList());
  for (const auto& [id, kind] : reference->GetInterpreterNodeList()) {
    const auto got = access.GetInterpreterBuffer(id);
    const auto want = reference->GetInterpreterBuffer(id);
    ASSERT_TRUE(got.has_value()) << id;
    ASSERT_EQ(got->size, want->size) << id;
    ASSERT_EQ(want->dtype, ir::DataType::Float32) << id;
    EXPECT_LE(RelativeDifference(static_cast<const float*>(got->data),
                                 static_cast<const float*>(want->data),
                                 static_cast<std::size_t>(want->size)),
              kTolerance)
        << id;
  }
  EXPECT_FALSE(access.GetInterpreterBuffer("no such tensor").has_value());
}

// A host's most common slips when it runs an artifact: a buffer list of the wrong length (too
// long once let the outputs be written into the wrong buffers) and a function name the artifact
// does not hold. Each is refused before any buffer is touched, naming the function.
// A simulator artifact's clock turns its cycle counts into run times: one below 1 MHz, which
// Compile never writes, is refused when the executor is made. A negative one gave a clock of
// 18446744073709551611 MHz and a time of 0 in every run's metrics.
TEST(Executors, RefuseAStoredClockBelowOneMegahertz) {
  const auto simulator = [](std::int32_t mhz) {
    compile::SimArtifactStream stream(mhz, 1, "arch: AXOM180R0002", 1);
    stream.BeginFunction("net", 0);
    stream.EndFunction({}, {compile::Identity{0, 1, 4}});
    return stream.Take();
  };
  const auto verilator = [](std::int32_t mhz) {
    compile::IpArtifactHeader header;
    header.target = ExecutionTarget::VerilatorSimulator;
    header.sim_freq_mhz = mhz;
    header.arch = "arch: AXOK185R0003\n";
    axo::Function function;
    function.identities = {compile::Identity{0, 1, 4}};
    return compile::WriteIpArtifact(header, {{"net", function}}, {});
  };
  for (const std::int32_t mhz : {0, -5, std::numeric_limits<std::int32_t>::min()}) {
    const std::string message = "The artifact's simulated clock is " + std::to_string(mhz) +
                                " MHz (sim_freq_mhz); it must be at least 1 MHz";
    for (const bool sim : {true, false}) {
      SCOPED_TRACE(std::string(sim ? "Simulator" : "VerilatorSimulator") + " at " +
                   std::to_string(mhz) + " MHz");
      try {
        CreateExecutor(sim ? simulator(mhz) : verilator(mhz), DeviceRunTarget::NONE);
        ADD_FAILURE() << "made";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
  EXPECT_NO_THROW(CreateExecutor(simulator(1), DeviceRunTarget::NONE));
  EXPECT_NO_THROW(CreateExecutor(verilator(1), DeviceRunTarget::NONE));
}

// The extents of an I/O area from damaged bytes may multiply past any integer: the caller buffer
// it belongs to is refused, naming it, before its element count is formed; so is a buffer whose
// areas together hold more elements than a tensor can.
TEST(Executors, RefuseCallerBuffersPastATensorsElementCount) {
  const struct {
    const char* name;
    std::vector<std::vector<std::int32_t>> areas;  // the input areas of buffer 0
    std::string message;
  } cases[] = {
      {"extents_past_64_bits",
       {{65536, 65536, 65536, 65536}},
       "Buffer 0 of function 'net': its areas (the last of extents 65536x65536x65536x65536) hold "
       "more than 2147483647 elements"},
      {"two_areas_past_32_bits",
       {{1, 32767, 256, 256}, {1, 1, 256, 256}},
       "Buffer 0 of function 'net': its areas (the last of extents 1x1x256x256) hold more than "
       "2147483647 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimExecutor sim;
    sim.arch = "arch: AXOM180R0002";
    sim.sim_freq_mhz = 100;
    sim::Function::SubFunction sub;
    for (const std::vector<std::int32_t>& extents : c.areas) {
      sim::SimIoArea area;
      area.shape.shape = extents;
      area.shape.rank = static_cast<std::int32_t>(extents.size());
      area.shape.layout = ir::layout::NCHW;
      sub.inputs.push_back(area);
    }
    sub.outputs.resize(1);
    sub.outputs[0].idx = 1;
    sim.functions["net"].subfunctions.push_back(sub);
    std::vector<float> in(1), out(1);
    IoBuffers io{in.data(), out.data()};
    try {
      sim.Run("net", io);
      ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A compiled function fills every caller position with one of its areas or identity ends; a
// stored index is bounded by twice their number before the list of positions is built (an index
// near 2^31 once made the executor build that many entries).
TEST(Executors, RefuseABufferIndexPastWhatTheirAreasPlace) {
  const struct {
    const char* name;
    std::int32_t output_idx;  // of the one output area after input area 0
    std::string message;      // empty: the buffers are described
  } cases[] = {
      {"next_position", 1, ""},
      {"untouched_positions_between", 4, ""},
      {"one_past_the_bound", 5,
       "Function 'net' names buffer 5, but its 2 I/O areas and identity ends place buffers at "
       "positions 0 to 4 at most"},
      {"near_2_pow_31", 2147483600,
       "Function 'net' names buffer 2147483600, but its 2 I/O areas and identity ends place "
       "buffers at positions 0 to 4 at most"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimExecutor sim;
    sim.arch = "arch: AXOM180R0002";
    sim.sim_freq_mhz = 100;
    sim::Function::SubFunction sub;
    sub.inputs.resize(1);
    sub.outputs.resize(1);
    sub.outputs[0].idx = c.output_idx;
    sim.functions["net"].subfunctions.push_back(sub);
    try {
      const FunctionBuffers buffers = sim.Buffers("net");
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(buffers.inputs.size() + buffers.outputs.size(),
                static_cast<std::size_t>(c.output_idx) + 1);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The empty artifact's identity copy declares two positions.
  try {
    EmptyExecutor({0, 2147483647, 4}).Buffers("f");
    ADD_FAILURE() << "described";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Function 'f' names buffer 2147483647, but its 2 I/O areas and identity ends place "
              "buffers at positions 0 to 4 at most");
  }
}

TEST(Executors, RefuseBufferListsAndFunctionsTheArtifactDoesNotFit) {
  const auto interpreter = CreateExecutor(
      InterpreterArtifact(ExecutionTarget::Interpreter, "arch: AXOK160R0001", CnnModule()),
      DeviceRunTarget::NONE);
  const std::string cnn = CnnModule().functions.begin()->first;
  SimExecutor sim;
  sim.arch = "arch: AXOM180R0002";
  sim.sim_freq_mhz = 100;
  sim::Function::SubFunction sub;
  sub.inputs.resize(1);
  sub.outputs.resize(1);
  sub.outputs[0].idx = 1;
  sim.functions["net"].subfunctions.push_back(sub);
  VerilatorSimExecutor verilator;
  verilator.arch = sim.arch;
  verilator.functions["net"];

  std::vector<float> a(3 * 8 * 8, 0.0f), b(a.size(), 0.0f), c(a.size(), 0.0f);
  const std::vector<float> untouched = b;
  struct Case {
    const char* name;
    const Executor* executor;
    std::string function;
    IoBuffers io;
    bool out_of_range;  // else std::invalid_argument
    std::string message;
  };
  const Case cases[] = {
      {"interpreter_short",
       interpreter.get(),
       cnn,
       {a.data()},
       false,
       "Function '" + cnn + "' takes 1 input and 1 output buffers, 1 were given"},
      {"interpreter_long",
       interpreter.get(),
       cnn,
       {a.data(), b.data(), c.data()},
       false,
       "Function '" + cnn + "' takes 1 input and 1 output buffers, 3 were given"},
      {"sim_short",
       &sim,
       "net",
       {a.data()},
       false,
       "Function 'net' takes 1 input and 1 output buffers, 1 were given"},
      {"sim_long",
       &sim,
       "net",
       {a.data(), b.data(), c.data()},
       false,
       "Function 'net' takes 1 input and 1 output buffers, 3 were given"},
      {"sim_unknown",
       &sim,
       "nte",
       {a.data(), b.data()},
       true,
       "Unknown function 'nte'; the artifact holds 'net'"},
      {"interpreter_unknown",
       interpreter.get(),
       cnn + "_typo",
       {a.data(), b.data()},
       true,
       "Unknown function '" + cnn + "_typo'; the artifact holds '" + cnn + "'"},
      {"verilator_unknown",
       &verilator,
       "",
       {a.data(), b.data()},
       true,
       "Unknown function ''; the artifact holds 'net'"},
  };
  for (const Case& c : cases) {
    IoBuffers io = c.io;
    try {
      Execute(c.executor, c.function, io);
      ADD_FAILURE() << c.name << " ran";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range) << c.name << ": " << e.what();
      EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range) << c.name << ": " << e.what();
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(b, untouched) << c.name;
  }
}

}  // namespace
}  // namespace nyra::execute
