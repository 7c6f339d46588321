// Writes the seed corpus of the reader fuzzing harnesses with the library's own writers:
// one folder per harness below the folder named on the command line.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "blocks/yolov5_post.h"
#include "compile/nv_compile.h"
#include "ir/dump_restore.h"
#include "ir/node_variant.h"
#include "quantizer/quantized_module.h"
#include "solution_checkpoint_seeds.h"
#include "support/host_cnn.h"
#include "support/host_quantized_net.h"
#include "virtual/instruction_stream.h"
#include "virtual/pass_transform_ir.h"

namespace {

namespace fs = std::filesystem;
namespace ir = nyra::ir;
namespace ins = nyra::compile::instructions;
using Bytes = std::vector<std::uint8_t>;

// AddTexts uses each name both in the description text and as the seed's file name, so the entries
// must stay distinct.
const char* const kPresets[] = {"AXOK145T0001", "AXOK140R0001",   "AXOK125T0001", "AXOK120R0001",
                                "AXOK185R0001", "AXOK140R0002",   "AXOK120R0002", "AXOK185R0002",
                                "AXOK140R0003", "AXOK120R0003",   "AXOK185R0003", "AXOK145T0002",
                                "AXOK160R0001", "AXOM170R0001",   "AXOM180R0001", "AXOM180R0002",
                                "AXOM180R0003", "AXOM180R0003_R", "AXOM190R0001", "AXOK12032x2"};

// Stores seeds as root/harness/name and counts them. The Add functions below share one instance,
// which main creates, and choose the harness folder by name.
class Corpus {
 public:
  // Expects an absolute path: main changes the working directory before the first seed is written,
  // and a relative root would then point into the scratch folder.
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void Add(const std::string& harness, const std::string& name, const Bytes& bytes) {
    // Creates the harness folder on demand, so a new harness needs no setup elsewhere.
    fs::create_directories(root_ / harness);
    std::ofstream out(root_ / harness / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Counts calls, not files: reusing a name within a harness replaces the earlier seed but still
    // raises the count.
    ++count_;
  }
  void Add(const std::string& harness, const std::string& name, const std::string& text) {
    // Copies by the string's length, so embedded zero bytes are kept, as the arch_query seeds
    // need, and no terminator is added.
    Add(harness, name, Bytes(text.begin(), text.end()));
  }
  // A file a writer made at `path`, moved into the corpus.
  void AddFile(const std::string& harness, const std::string& name, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The file is read in full before it is removed, so callers can use the same temporary path
    // for their next seed.
    Add(harness, name, Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    fs::remove(path);
  }
  int count() const { return count_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  int count_ = 0;
};

// Input, quantisation and one quantised convolution: every kind of value a saved graph holds.
ir::Graph SmallGraph() {
  // Nodes are appended with producers ahead of consumers: input, constants, quantisation,
  // convolution, output. Nodes refer to each other through copies of the same tensor descriptions.
  std::vector<ir::NodeVariant> nodes;
  const ir::Tensor input{ir::DataType::Float32, ir::Shape({1, 3, 4, 4}, ir::layout::NCHW), "in"};
  nodes.emplace_back(ir::Var{input});
  const ir::Tensor scale{ir::DataType::Float32, ir::s_one, "scale"};
  const ir::Tensor zp{ir::DataType::Int32, ir::s_one, "zp"};
  // With scale 0.02 and zero point 128, a real value of 1.0 becomes 1.0 / 0.02 + 128 = 178 in
  // UInt8.
  nodes.emplace_back(ir::FloatVecConstant{{0.02f}, scale});
  nodes.emplace_back(ir::Int32VecConstant{{128}, zp});
  const ir::Tensor weight{ir::DataType::Int8, ir::Shape({2, 3, 1, 1}, ir::layout::OIHW), "w"};
  // Six ones fill the 2 x 3 x 1 x 1 weight; the count has to follow the shape if that changes.
  nodes.emplace_back(ir::Int8VecConstant{std::vector<std::int8_t>(6, 1), weight});
  ir::Quantize quantize{input, scale, zp, 1, {ir::DataType::UInt8, input.shape, "q"}};
  nodes.emplace_back(quantize);
  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 2;
  // Takes the quantised tensor, not the float input, which is what links the two nodes.
  conv.input = quantize.output;
  conv.weight = weight;
  conv.input_scale = scale;
  conv.input_zero_point = zp;
  conv.weight_scale = scale;
  conv.weight_zero_point = zp;
  // A 1 x 1 kernel with stride 1 and no padding keeps the 4 x 4 image, and the two output channels
  // give 1 x 2 x 4 x 4.
  conv.output = {ir::DataType::Int32, ir::Shape({1, 2, 4, 4}, ir::layout::NCHW), "conv"};
  nodes.emplace_back(conv);
  nodes.emplace_back(ir::OutputNode{{conv.output}});
  ir::Graph graph;
  graph.operators = nodes;
  return graph;
}

// Builds a short program whose buffers chain: the loads fill WBuf 10 and DBuf 20, the convolution
// reads both and writes ABuf 7, the activation turns that into DBuf 21, and the store reads DBuf
// 21. Change a buffer number in one place and its partner must change too.
ins::CodeEmitter<ins::InstructionVariant> SmallProgram() {
  using namespace nyra::compile::instructions;
  CodeEmitter<InstructionVariant> code(0);
  // Inserting at the end of program_order keeps the program in the order of the calls below.
  const auto add = [&code](auto instr) { code.insertAt(instr, code.program_order.end()); };
  LoadWeight lw;
  lw.dest = WBuf{10};
  lw.count = 3;
  lw.id = InstrId{1};
  add(lw);
  LoadTile lt;
  lt.dest = DBuf{20};
  lt.h = 2;
  lt.w = 3;
  lt.id = InstrId{2};
  add(lt);
  Convolution c;
  c.dest = ABuf{7};
  c.dbuf = DBuf{20};
  c.wbuf = WBuf{10};
  c.pack_mode = WeightPackMode::Index;
  c.id = InstrId{3};
  add(c);
  ActRegular a;
  a.dest = DBuf{21};
  a.param_buf = WBuf{10};
  a.input_buf = ABuf{7};
  a.id = InstrId{4};
  add(a);
  StoreTile st;
  st.databuf = DBuf{21};
  st.id = InstrId{5};
  add(st);
  // Unlike the instructions before it, this one keeps its default id.
  ConvertType ct;
  ct.ibuf = DBuf{21};
  ct.pbuf = WBuf{10};
  add(ct);
  return code;
}

void AddSavedGraphs(Corpus& corpus) {
  // The temporary file lies directly in the corpus root, so the root must exist before this runs.
  // AddFile removes it after each seed.
  const fs::path path = corpus.root() / "graph.tmp";
  ir::DumpFunc(SmallGraph(), path.string());
  corpus.AddFile("restore_func", "small_graph", path);
  ir::DumpFunc(ir::Graph{}, path.string());
  corpus.AddFile("restore_func", "empty_graph", path);
}

// Serialises one module object in three states, so the order of the steps matters: plain graph,
// the same graph with quantisation parameters, then an empty graph.
void AddQuantizedModules(Corpus& corpus) {
  ir::Module module;
  module.functions["main"] = SmallGraph();
  corpus.Add("quantized_module", "small_graph", nyra::quantizer::SerializeGraph(module));
  // Parameters are listed per tensor name: one entry for "in" and two for "conv", matching its two
  // output channels.
  module.functions["main"].quantization_params = {{"in", {{0.02f, 128}}},
                                                  {"conv", {{0.5f, 0}, {0.25f, 0}}}};
  corpus.Add("quantized_module", "with_quantisation", nyra::quantizer::SerializeGraph(module));
  // Replaces the whole function, which also drops the parameters set above.
  module.functions["main"] = ir::Graph{};
  corpus.Add("quantized_module", "empty_graph", nyra::quantizer::SerializeGraph(module));
}

void AddInstructionStreams(Corpus& corpus) {
  const fs::path path = corpus.root() / "stream.tmp";
  ins::Dump(SmallProgram(), path.string());
  corpus.AddFile("instruction_stream", "small_program", path);
  // An emitter with no instructions covers the reader's empty case.
  ins::Dump(ins::CodeEmitter<ins::InstructionVariant>(0), path.string());
  corpus.AddFile("instruction_stream", "empty_program", path);
}

// The braces fill members by position, so these values depend on the declaration order in IoArea
// and the sub-function type. The output list is left empty on purpose of coverage beside a filled
// input list.
nyra::axo::Function SmallFunction() {
  nyra::axo::Function f;
  nyra::axo::IoArea in{false, true, 0, 64, 16, {1, 2, 3, 4}};
  f.subfunctions.push_back({{0xAA, 0xBB}, {in}, {}, 5});
  f.params = {7, 8};
  f.identities = {nyra::compile::Identity{0, 1, 4}};
  return f;
}

void AddArtifacts(Corpus& corpus) {
  using namespace nyra::compile;
  // The key pairs a function name with a buffer index, so "f" must match the function name passed
  // to the writer.
  const nyra::execute::QtzMap qtz = {{{"f", 0}, {ir::QuantizationParameter{0.5f, 3}}}};
  IpArtifactHeader ip;
  ip.arch = "arch: AXOK185R0003\n";
  corpus.Add("ip_artifact", "ip", WriteIpArtifact(ip, {{"f", SmallFunction()}}, qtz));
  // Copies the header above and so keeps its arch text; target and simulation architecture are
  // then replaced, and the quantisation map passed below is empty.
  IpArtifactHeader verilator = ip;
  verilator.target = ExecutionTarget::VerilatorSimulator;
  verilator.verilator_sim_arch = VerilatorSimulationArch::None;
  corpus.Add("ip_artifact", "verilator", WriteIpArtifact(verilator, {{"f", SmallFunction()}}, {}));

  SimulatorFunctionSerDes sim;
  SimulatorFunctionSerDes::SubFunction sub;
  sub.instructions[Unit{Module::CONVOLUTION, 0}] = {{0xB9, 0x00}};
  IoArea area;
  // 1 x 4 x 2 x 2 elements of one byte each make 16; size, dtype and shape have to agree.
  area.size = 16;
  area.dtype = static_cast<std::int32_t>(ir::DataType::UInt8);
  area.shape = ir::Shape({1, 4, 2, 2}, ir::layout::NCHW);
  area.qtz_info = {ir::QuantizationParameter{0.5f, 3}};
  sub.io.inputs = {area};
  sub.io.offset["in"] = 0;
  sub.spill_size = 8;
  sim.subfunctions = {sub};
  sim.identities = {Identity{0, 1, 4}};
  corpus.Add("sim_artifact", "simulator", WriteSimArtifact(800, 1, ip.arch, {{"f", sim}}));
  // Shares a folder with the simulator seed because fuzz_sim_artifact passes each input to both
  // ForSim and ForEmpty.
  corpus.Add("sim_artifact", "empty", WriteEmptyArtifact(Identity{1, 2, 100}));

  ir::Module module;
  module.functions["main"] = SmallGraph();
  InterpreterArtifact interpreter;
  interpreter.cfg = "max_tile_height: 16\nmax_tile_width: 16\n";
  interpreter.module = passTransformToInternalIr(module);
  corpus.Add("interpreter_artifact", "interpreter", WriteInterpreterArtifact(interpreter));
  // Reuses the configuration and the transformed module from the first seed; the target, the
  // is_orvik1 flag and the arch text change.
  interpreter.target = ExecutionTarget::InterpreterHw;
  interpreter.is_orvik1 = true;
  interpreter.arch = "arch: AXOM180R0002\n";
  corpus.Add("interpreter_artifact", "interpreter_hw", WriteInterpreterArtifact(interpreter));
}

// The calibrated int8 network of the simulated roads, as function "f".
const ir::Module& CalibratedModule() {
  // The static makes calibration run once, on first use; the simulator, compile-module and
  // interpreter seeds then share the result. The function is named "f" in both calls, and the
  // names must match.
  static const ir::Module module = nyra::test::QuantizeByCalibration(
      nyra::test::HostSimCheckCnnModule(false, false, "f"), "f", 2);
  return module;
}

// Simulator artifacts of the calibrated network for the three plug-ins' simulators.
void AddSimulatorRuns(Corpus& corpus) {
  const std::string cfg =
      "max_tile_height: 16\nmax_tile_width: 16\ntarget: Simulator\nscheduler_config:\n  mode: "
      "Fast\n";
  for (const char* preset : {"AXOK185R0003", "AXOM180R0002", "AXOM180R0003"}) {
    // Caught per preset, so one that does not compile costs its own seed and the loop goes on.
    // Compile runs before Add is entered, so a failure leaves no file and no count.
    try {
      corpus.Add("sim_executor", std::string("network_") + preset,
                 nyra::compile::Compile(CalibratedModule(), std::string("arch: ") + preset, cfg));
    } catch (const std::exception& e) {
      std::cerr << "no Simulator seed for " << preset << ": " << e.what() << "\n";
    }
  }
}

// Verilator artifacts on the fake K115 model: two sub-functions joined by an internal area,
// quantised areas, and an index that is an input of one sub-function and a quantised output
// of the next.
void AddVerilatorRuns(Corpus& corpus) {
  using namespace nyra::compile;
  // Size comes before start in the parameter list, and both are plain integers, so swapped
  // arguments would still compile.
  const auto area = [](int idx, std::vector<std::int32_t> shape, int size, int start,
                       bool internal = false) {
    nyra::axo::IoArea a;
    a.is_internal = internal;
    a.idx = idx;
    a.start = start;
    a.size = size;
    a.shape = std::move(shape);
    return a;
  };
  IpArtifactHeader header;
  header.target = ExecutionTarget::VerilatorSimulator;
  header.verilator_sim_arch = VerilatorSimulationArch::K115;
  header.sim_freq_mhz = 500;
  header.arch = "arch: AXOK185R0003\n";
  const ir::QuantizationParameter q{0.5f, 128};

  nyra::axo::Function chained;
  chained.params = {1, 2, 3};
  // The internal area starts at 38 with size 32 and ends at 70, where the output of the next
  // sub-function begins. In the harness, buffers 0 and 1 get 4 x 6 = 24 bytes each, while internal
  // index 7 gets none.
  chained.subfunctions.push_back(
      {{0xA0, 0xA1}, {area(0, {1, 3, 1, 2}, 6, 0)}, {area(7, {1, 10, 1, 1}, 32, 38, true)}, 5});
  // Repeats index, shape, size and start of the internal area, since that agreement is what joins
  // the two sub-functions.
  chained.subfunctions.push_back(
      {{0xB0}, {area(7, {1, 10, 1, 1}, 32, 38, true)}, {area(1, {1, 3, 1, 2}, 64, 70)}, 9});
  // Both indices have an entry with an empty parameter list, which differs from having no entry at
  // all.
  corpus.Add("verilator_executor", "chained",
             WriteIpArtifact(header, {{"f", chained}}, {{{"f", 0}, {}}, {{"f", 1}, {}}}));
  // The same function again; giving each index a parameter is the sole change.
  corpus.Add("verilator_executor", "quantised",
             WriteIpArtifact(header, {{"f", chained}}, {{{"f", 0}, {q}}, {{"f", 1}, {q}}}));

  nyra::axo::Function shared;
  shared.subfunctions.push_back({{0xA0}, {area(0, {1, 4, 1, 1}, 4, 0)}, {}, 0});
  // Index 0 appears again, now as a one-element output. The harness adds up both uses, 4 x 4 + 4 x
  // 1 = 20 bytes for that buffer.
  shared.subfunctions.push_back({{0xB0}, {}, {area(0, {1, 1, 1, 1}, 32, 4)}, 0});
  corpus.Add("verilator_executor", "input_is_quantised_output",
             WriteIpArtifact(header, {{"f", shared}}, {{{"f", 0}, {q}}}));
}

void AddCompileModules(Corpus& corpus) {
  const Bytes module = nyra::quantizer::SerializeGraph(CalibratedModule());
  ir::Module small;
  small.functions["f"] = SmallGraph();
  const Bytes small_bytes = nyra::quantizer::SerializeGraph(small);
  // The first byte chooses the road: 0 Interpreter, 1 to 3 InterpreterHw on three chips.
  for (std::uint8_t road = 0; road < 4; ++road) {
    // Braces make a one-byte vector holding the road number; parentheses would make a vector of
    // that many zero bytes.
    Bytes seed{road};
    seed.insert(seed.end(), module.begin(), module.end());
    corpus.Add("compile_module", "network_road_" + std::to_string(road), seed);
    Bytes small_seed{road};
    small_seed.insert(small_seed.end(), small_bytes.begin(), small_bytes.end());
    corpus.Add("compile_module", "small_road_" + std::to_string(road), small_seed);
  }
}

void AddYolov5Params(Corpus& corpus) {
  // Puts the selector byte in front: the harness picks the float block for an even value and the
  // int8 block for an odd one, so it must match the class that saved the parameters.
  const auto with_kind = [](std::uint8_t kind, Bytes params) {
    params.insert(params.begin(), kind);
    return params;
  };
  // At 640 x 640 the strides give 6400 + 1600 + 400 = 8400 cells, and 8400 x 255 = 2142000 values
  // stay below the harness's limit of 4194304, so this seed is evaluated too.
  corpus.Add("yolov5_params", "float_640",
             with_kind(0, nyra::blocks::Yolov5Post(1, 80, 640, 640).SaveParams()));
  corpus.Add("yolov5_params", "float_small",
             with_kind(0, nyra::blocks::Yolov5Post(2, 80, 64, 96).SaveParams()));
  corpus.Add(
      "yolov5_params", "int8_small",
      with_kind(
          1,
          nyra::blocks::Yolov5i8Post(1, 80, 64, 64, {0.1f, 0.2f, 0.3f}, {1, -2, 3}).SaveParams()));
}

void AddTexts(Corpus& corpus) {
  for (const char* preset : kPresets) {
    corpus.Add("arch", preset, std::string("arch: ") + preset + "\n");
    const std::string query = std::string("arch: ") + preset + "\n";
    // An arch_query seed is one leading byte, the description, a zero byte and the queried name.
    // The zero is built as std::string(1, '\0') because appending the literal "\0" would add
    // nothing.
    corpus.Add("arch_query", std::string(preset) + "_channels",
               std::string(1, '\x10') + query + std::string(1, '\0') + "channels");
  }
  // Spells out the individual values in place of a preset name.
  corpus.Add("arch", "full_description",
             "channels: 32\na_width: 8\nacc_width: 32\nw_width: 8\ndata_mem_banks: 8\n"
             "data_mem_bank_size: 4096\nweight_mem_banks: 4\nweight_mem_bank_size: 4096\n"
             "acc_mem_bank_size: 1024\nmax_tile_height: 32\nmax_tile_width: 32\n"
             "max_kernel_side: 7\nmax_pad: 3\nmax_stride: 4\nmax_pool_window_side: 3\n"
             "max_image_width: 2048\nmax_data_buffer_size: 1073741824\n"
             "max_weight_buffer_size: 268435456\nmax_weight_count: 4096\naxi_data_width: 256\n"
             "convolution_unit_count: 2\ndepthwise_conv_unit_count: 1\nact_unit_count: 2\n"
             "tile_load_unit_count: 1\ntile_store_unit_count: 1\nweight_load_unit_count: 1\n"
             "memory_porting: TrueDual\ndata_row_merge: 1\nnum_data_targets: 1\n"
             "reduction_chain_length: 2\nweight_loading_direction: Horizontal\n");
  corpus.Add("arch_query", "operator",
             std::string(1, '\0') + "arch: AXOK185R0003\n" + std::string(1, '\0') + "Conv2d");
  corpus.Add(
      "arch_query", "short_buffer",
      std::string(1, '\x02') + "arch: AXOM180R0002\n" + std::string(1, '\0') + "max_tile_height");

  // The ccfg seeds all begin with the two tile limits; the later ones each add further keys.
  corpus.Add("ccfg", "tiles", "max_tile_height: 16\nmax_tile_width: 16\n");
  corpus.Add("ccfg", "target",
             "max_tile_height: 8\nmax_tile_width: 8\ntarget: InterpreterHw\ncompiler_workers: 2\n");
  corpus.Add("ccfg", "scheduler",
             "max_tile_height: 8\nmax_tile_width: 8\nscheduler_config:\n  seed: 3\n");
  corpus.Add("ccfg", "unknown", "max_tile_height: 8\nmax_tile_width: 8\nno_such_key: 1\n");
}

}  // namespace

// Interpreter and Quantizer artifacts as Compile writes them (fuzz_interpreter_run): the host
// CNN for the float32 interpreter and the Quantizer, the calibrated network for InterpreterHw of
// the first-generation chip and of a generic preset.
void AddInterpreterRuns(Corpus& corpus) {
  // Ends in a newline, so the target line can be appended directly to it.
  const std::string tiles = "max_tile_height: 16\nmax_tile_width: 16\n";
  const ir::Module cnn = nyra::test::HostCnnModule("cnn");
  corpus.Add("interpreter_run", "float_cnn",
             nyra::compile::Compile(cnn, "arch: AXOM180R0001", tiles + "target: Interpreter"));
  corpus.Add("interpreter_run", "quantizer_cnn",
             nyra::compile::Compile(cnn, "arch: AXOM180R0001", tiles + "target: Quantizer"));
  for (const char* preset : {"AXOM180R0002", "AXOK185R0003"}) {
    corpus.Add("interpreter_run", std::string("int8_") + preset,
               nyra::compile::Compile(CalibratedModule(), std::string("arch: ") + preset,
                                      tiles + "target: InterpreterHw"));
  }
}

// Option settings of fuzz_compile_options: each road with no option, and with the tile limits
// and the first scheduler option at their first table values.
void AddCompileOptions(Corpus& corpus) {
  for (std::uint8_t road = 0; road < 4; ++road) {
    corpus.Add("compile_options", "road_" + std::to_string(road), Bytes{road});
    // The first byte is again the road, so this seed differs from the one above by its option
    // bytes alone.
    corpus.Add("compile_options", "road_" + std::to_string(road) + "_options",
               Bytes{road, 0, 8, 1, 8, 13, 0});
  }
}

// Calibration runs of the host CNN (fuzz_calibration): per road, one and three samples of
// values in [-1, 1), the second also replacing the weights.
void AddCalibrationRuns(Corpus& corpus) {
  for (std::uint8_t road = 0; road < 4; ++road) {
    for (const std::uint8_t samples : {0, 2}) {
      // The second byte is one less than the number of samples, hence the + 1 in the name below;
      // the third is 1 for the three-sample seed.
      Bytes bytes{road, samples, static_cast<std::uint8_t>(samples == 2 ? 1 : 0)};
      for (int i = 0; i < 97; ++i) {
        // Steps through hundredths: i = 0 gives -1.0, i = 1 gives -0.63, and i = 6 gives 222 % 200
        // - 100 = -78, so -0.78. As 37 and 200 share no factor, the 97 values are distinct.
        const float v = static_cast<float>((i * 37) % 200 - 100) / 100.0f;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
        // Appends the float in the machine's own byte order; each seed comes to 3 + 97 x 4 = 391
        // bytes.
        bytes.insert(bytes.end(), b, b + sizeof(float));
      }
      corpus.Add("calibration",
                 "road_" + std::to_string(road) + "_samples_" + std::to_string(samples + 1), bytes);
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nyra_fuzz_seeds <output folder>\n";
    return 2;
  }
  // Made absolute while the caller's working directory is still current.
  Corpus corpus{fs::absolute(fs::path(argv[1]))};
  fs::create_directories(corpus.root());
  // The compiler writes Graphviz files into the working directory: a scratch folder here.
  const fs::path previous = fs::current_path();
  // A sibling of the corpus, for example out/seeds.tmp beside out/seeds, so the compiler's files
  // do not end up among the seeds.
  const fs::path scratch =
      corpus.root().parent_path() / (corpus.root().filename().string() + ".tmp");
  fs::create_directories(scratch);
  fs::current_path(scratch);
  AddSavedGraphs(corpus);
  AddQuantizedModules(corpus);
  AddInstructionStreams(corpus);
  AddArtifacts(corpus);
  AddTexts(corpus);
  AddSimulatorRuns(corpus);
  AddVerilatorRuns(corpus);
  AddCompileModules(corpus);
  AddYolov5Params(corpus);
  AddCalibrationRuns(corpus);
  AddInterpreterRuns(corpus);
  AddCompileOptions(corpus);
  nyra::fuzz::AddSolutionCheckpoints(corpus);
  // The simulator record readers live in the plug-ins, whose record types this program cannot
  // link together; their seeds are kept under regressions/.
  for (const char* harness : {"latest_sim_record", "orvik2c_sim_record", "orvik1_sim_record"}) {
    // These folders are created empty and add nothing to the count.
    fs::create_directories(corpus.root() / harness);
  }
  // Leaves the scratch folder before deleting it, so the process is not left in a removed
  // directory.
  fs::current_path(previous);
  fs::remove_all(scratch);
  std::cout << "wrote " << corpus.count() << " seeds to " << corpus.root().string() << "\n";
  return 0;
}
