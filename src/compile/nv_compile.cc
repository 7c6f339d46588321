// Compiler driver: the entry points of the compile road and the interpreter targets' preparation.
#include "compile/nv_compile.h"

#include <glog/logging.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifact/artifact.h"
#include "base/user_error.h"
#include "compile/compile_inputs.h"
#include "compile/compile_steps.h"
#include "compile/nv_compile_pipeline.h"
#include "compile/nv_translate.h"
#include "config/compile_checks.h"
#include "config/yaml_text.h"
#include "interpreter/fp_ops.h"
#include "interpreter/interpreter.h"
#include "ir/relations.h"
#include "ir/short_names.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "virtual/bf16/brain_float_block_layout_padding.h"
#include "virtual/bf16/wide_pool_stages.h"
#include "virtual/data_deps.h"
#include "virtual/parameter/compute_parameters_act_impl.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_export_dot.h"
#include "virtual/pass_merge_pad.h"
#include "virtual/pass_transform_ir.h"
#include "virtual/scheduling/memory_refusal.h"

namespace nyra {

bool nyra_logging_init_ = false;

namespace {

// glog takes its flags' first values from these variables; a host that sets one keeps its value.
bool HostSet(const char* variable) { return std::getenv(variable) != nullptr; }

}  // namespace

void InitLoggingConfig() {
  // Compiles on several threads may make the first call at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* directory = std::getenv("GLOG_log_dir")) FLAGS_log_dir = directory;
    // A host's threshold for standard error would be overridden by copying every message there.
    if (!HostSet("GLOG_alsologtostderr") && !HostSet("GLOG_stderrthreshold")) {
      FLAGS_alsologtostderr = true;
    }
    if (!HostSet("GLOG_logtostderr")) FLAGS_logtostderr = false;
    if (!HostSet("GLOG_minloglevel")) FLAGS_minloglevel = 0;
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("nyra-axo");
    nyra_logging_init_ = true;
  });
}

}  // namespace nyra

namespace nyra::compile {
namespace {

bool IsSimulatorTarget(ExecutionTarget target) {
  return target == ExecutionTarget::Simulator || target == ExecutionTarget::SimulatorBf16;
}

std::string TargetName(ExecutionTarget target) {
  std::ostringstream name;
  name << target;
  return name.str();
}

// The quantize transform puts a bias into the accumulator domain of the convolution it follows,
// so the Quantizer target refuses, before any observer goes in, a bias that follows something
// else, naming the node; the transform's text ends the message.
void CheckQuantizerTakes(const ir::InternalModule& mod) {
  for (const auto& [name, graph] : mod.functions) {
    const Relations rel(graph);
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* bias = node.get<ir::BiasAdd>();
      if (bias == nullptr) continue;
      const ir::InternalNodeVariant& producer = rel.ops.at(bias->data.id);
      if (producer.is<ir::Conv2d>() || producer.is<ir::TransConv2d>()) continue;
      const std::string kind = ir::OperatorIdToStr(producer.index());
      throw std::runtime_error("Node '" + bias->output.id + "' (BiasAdd) of network '" + name +
                               "' adds its bias to '" + bias->data.id + "', which a " + kind +
                               " produces, and the quantizer takes a bias only right after a "
                               "convolution: Input on data path to " +
                               bias->output.id + " is not a Conv, instead it's a " + kind);
    }
  }
}

// The Quantizer target's preparation: the float graph as the quantize transform will see it,
// with the calibration observers in front of the tensors it quantizes.
ir::InternalModule RunQuantizerPreparation(const ir::InternalModule& mod) {
  CheckQuantizerTakes(mod);
  // Every constant and Pad reader gets its own copy, so each weight is observed once per reader.
  ir::InternalModule result = PassDuplicateNodesF32(mod);
  // Nested concatenations are flattened before observers go in front of their inputs.
  result = PassMergeCats(result);
  // What no longer feeds the output is not calibrated.
  result = PassPruneGraph(result);
  return quantizer::PassAddQuantizerObservers(result);
}

// A `debug_sub_idx` that no subgraph has leaves the function without compiled subgraphs, and
// the Empty artifact written then takes the function's first identity: one without any is
// refused naming the option, before ToEmpty's own words.
void RefuseAnEmptySelection(const std::map<std::string, FuncLow>& compiled, const CCfg& cfg) {
  const int index = cfg.scheduler_config.debug_sub_idx;
  const auto& [name, function] = *compiled.begin();
  if (index == std::numeric_limits<int>::max() || !function.identities.empty()) return;
  throw std::invalid_argument("Config option 'debug_sub_idx' is " + std::to_string(index) +
                              ", and no subgraph of function '" + name +
                              "' has that index: The Empty artifact needs an identity, but "
                              "function '" +
                              name + "' has none");
}

// The writer of the compile road: chosen by the compiled result first, then by the target. A
// result handed over as an rvalue is consumed by the Simulator writer, which frees each
// subgraph's code once it is encoded.
// A Simulator compile that streamed its sub-functions into `streamed` writes from it.
template <typename Compiled>
std::vector<std::uint8_t> WriteCompileRoadArtifact(Compiled&& compiled,
                                                   const std::string& arch_text, const CCfg& cfg,
                                                   SimArtifactWriter* streamed = nullptr) {
  if (compiled.empty()) throw std::invalid_argument("No compiled function to write an artifact of");
  if (compiled.begin()->second.subfunctions.empty()) {
    RefuseAnEmptySelection(compiled, cfg);
    return ToEmpty(compiled);
  }
  if (IsSimulatorTarget(cfg.target)) {
    if (streamed != nullptr) return streamed->Write(compiled);
    return ToSim(arch_text, std::forward<Compiled>(compiled), cfg);
  }
  return ToIP(arch_text, compiled, cfg);
}

// A node kind together with the name a message gives it.
template <typename Kind>
struct NamedKind {
  std::string_view name;
};

// The name of the first of `kinds` that `node` is, or an empty view.
template <typename... Kinds>
std::string_view KindAmong(const ir::InternalNodeVariant& node, NamedKind<Kinds>... kinds) {
  std::string_view found;
  const auto take = [&found](bool is, std::string_view name) {
    if (found.empty() && is) found = name;
  };
  (take(node.is<Kinds>(), kinds.name), ...);
  return found;
}

// Operators of a float network that only the bf16 road turns into code.
std::string_view FloatOnlyKind(const ir::InternalNodeVariant& node) {
  return KindAmong(node, NamedKind<ir::Conv2d>{"Conv2d"}, NamedKind<ir::TransConv2d>{"TransConv2d"},
                   NamedKind<ir::UpsamplingFp>{"UpsamplingFp"},
                   NamedKind<ir::LeakyReLUFp>{"LeakyReLUFp"}, NamedKind<ir::SiLUFp>{"SiLUFp"},
                   NamedKind<ir::HSwishFp>{"HSwishFp"}, NamedKind<ir::GELU>{"GELU"},
                   NamedKind<ir::Sigmoid>{"Sigmoid"}, NamedKind<ir::LayerNorm>{"LayerNorm"},
                   NamedKind<ir::MatMul>{"MatMul"}, NamedKind<ir::Attention>{"Attention"});
}

// Operators of a quantized network that only the integer road turns into code.
std::string_view QuantizedOnlyKind(const ir::InternalNodeVariant& node) {
  return KindAmong(
      node, NamedKind<ir::Quantize>{"Quantize"}, NamedKind<ir::QuantizedConv2d>{"QuantizedConv2d"},
      NamedKind<ir::QuantizedTransConv2d>{"QuantizedTransConv2d"},
      NamedKind<ir::QuantizedAdd>{"QuantizedAdd"}, NamedKind<ir::QuantizedMul>{"QuantizedMul"},
      NamedKind<ir::Requantize>{"Requantize"}, NamedKind<ir::Dequantize>{"Dequantize"},
      NamedKind<ir::Upsampling>{"Upsampling"}, NamedKind<ir::LeakyReLU>{"LeakyReLU"},
      NamedKind<ir::SiLU>{"SiLU"}, NamedKind<ir::HSwish>{"HSwish"}, NamedKind<ir::Fc>{"Fc"},
      NamedKind<ir::Mean>{"Mean"}, NamedKind<ir::Clip>{"Clip"});
}

// Float operators that the bf16 cast has no form of.
std::string_view WithoutBf16Form(const ir::InternalNodeVariant& node) {
  return KindAmong(node, NamedKind<ir::TransConv2d>{"TransConv2d"}, NamedKind<ir::Cast>{"Cast"},
                   NamedKind<ir::Pad>{"Pad"});
}

// Why the IP's sampling tables cannot compute a nearest-neighbour upsampling as the float
// operator samples it, or empty. The tables take the upper neighbour where the source coordinate
// lies more than one half past the lower one; the operator takes the lower one (rounds, with
// "align_corners"). With a factor of two in mode "asymmetric" they agree. `unit` names the
// tables' owner in the text.
std::string NearestSamplingGap(const std::string& method, const std::string& coord_mode,
                               const ir::Tensor& input, const ir::Tensor& output,
                               const std::string& unit) {
  static const std::set<std::string> kModes{"asymmetric", "half_pixel", "align_corners"};
  if (method != "nearest_neighbor" || !kModes.contains(coord_mode)) return "";
  const std::vector<std::int32_t>& in = input.shape.shape;
  const std::vector<std::int32_t>& out = output.shape.shape;
  if (in.size() != 4 || out.size() != 4) return "";
  for (const int axis : {2, 3}) {
    if (in[axis] <= 0 || out[axis] <= 0) continue;
    const std::vector<std::int32_t> table =
        compile::parameter::NearestTableSources(in[axis], out[axis], coord_mode);
    const std::vector<std::int64_t> road =
        execute::interpreter::NearestSourceIndices(coord_mode, in[axis], out[axis]);
    for (std::size_t k = 0; k < table.size() && k < road.size(); ++k) {
      if (table[k] == road[k]) continue;
      const std::string what = axis == 2 ? "row" : "column";
      return "samples " + std::to_string(in[axis]) + " " + what + "s into " +
             std::to_string(out[axis]) + " by nearest neighbours in mode \"" + coord_mode +
             "\": output " + what + " " + std::to_string(k) + " reads source " + what + " " +
             std::to_string(road[k]) + ", and " + unit +
             " sampling table, which takes the upper neighbour past one half, reads " + what + " " +
             std::to_string(table[k]);
    }
  }
  return "";
}

// A target that computes with the IP's sampling tables (the chip, its simulator and its exact
// interpreter) refuses a nearest-neighbour upsampling that the tables read otherwise than the
// float operator, naming the node: the bf16 unit's tables for a float network, the chip's for
// a quantized one.
void CheckUnitSampling(const ir::InternalGraph& graph, const std::string& network,
                       const std::string& target_name) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    std::string gap;
    std::string kind;
    std::string id;
    if (const auto* up = node.get<ir::UpsamplingFp>()) {
      gap =
          NearestSamplingGap(up->method, up->coord_mode, up->input, up->output, "the bf16 unit's");
      kind = "UpsamplingFp";
      id = up->output.id;
    } else if (const auto* q = node.get<ir::Upsampling>()) {
      gap = NearestSamplingGap(q->method, q->coord_mode, q->input, q->output, "the chip's");
      kind = "Upsampling";
      id = q->output.id;
    }
    if (gap.empty()) continue;
    throw std::invalid_argument("Target " + target_name + " cannot compile " + network +
                                ": node '" + id + "' (" + kind + ") " + gap);
  }
}

// A bf16 target refuses, before its cast into bf16, a network with a node that the cast has no
// form of, naming the first such node: a quantized network is named as one first.
void CheckBf16Takes(const ir::InternalGraph& graph, const std::string& network,
                    const std::string& target_name) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const std::string_view kind = QuantizedOnlyKind(node);
    if (kind.empty()) continue;
    throw std::invalid_argument("Target " + target_name + " compiles float networks, but " +
                                network + " is a quantized network (node '" +
                                node.Visit(GetTensor{}).id + "' is a " + std::string(kind) +
                                "): compile it for an integer target");
  }
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const std::string_view kind = WithoutBf16Form(node);
    if (kind.empty()) continue;
    throw std::invalid_argument(
        "Target " + target_name + " cannot compile " + network + ": node '" +
        node.Visit(GetTensor{}).id + "' (" + std::string(kind) +
        ") has no bf16 form: Unsupported node casting of type " + std::string(kind));
  }
}

// Graph inputs, outputs and constants: what a graph without any operator holds.
bool IsGraphEndOrConstant(const ir::InternalNodeVariant& node) {
  return node.is<ir::Var>() || node.is<ir::OutputNode>() || node.is<ir::FloatVecConstant>() ||
         node.is<ir::Int32VecConstant>() || node.is<ir::Int8VecConstant>();
}

bool HasChannelAxis(const ir::Layout& layout) {
  return std::find(layout.letters.begin(), layout.letters.end(), 'C') != layout.letters.end();
}

// A network whose inputs have no channel axis takes the bf16 matrix road, which computes
// matrices of [batch,] rows and columns only: an operator there that declares its output with a
// channel axis (a transpose of a matrix into NCW, say) has no form on it. The target refuses it,
// naming the node and the layout, before the road meets it.
void CheckMatrixLayouts(const ir::InternalGraph& graph, const std::string& network,
                        const std::string& target_name) {
  bool matrices = true;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* input = node.get<ir::Var>())
      matrices &= !HasChannelAxis(input->output.shape.layout);
  }
  if (!matrices) return;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.empty() || IsGraphEndOrConstant(node)) continue;
    const ir::Tensor output = node.Visit(GetTensor{});
    if (!HasChannelAxis(output.shape.layout)) continue;
    throw std::invalid_argument(
        "Target " + target_name + " cannot compile " + network + ": node '" + output.id + "' (" +
        ir::OperatorIdToStr(node.index()) + ") declares its output in layout " +
        output.shape.layout.AsStr() +
        ", with a channel axis, in a network whose inputs have none; the bf16 matrix road "
        "computes matrices of rows and columns only");
  }
}

// The bf16 compile road hands a float input with channels to the units through one cast per
// node that reads it, and pads it to the units' blocks: a graph output that is that input itself
// has no cast to take it. Refused naming the input (the road's padding stopped at an internal
// check).
void CheckFloatInputsAreNoOutputs(const ir::InternalGraph& graph, const std::string& network,
                                  const std::string& target_name) {
  std::set<std::string> outputs;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const ir::Tensor& t : out->outputs) outputs.insert(t.id);
    }
  }
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* input = node.get<ir::Var>();
    if (input == nullptr || input->output.type != ir::DataType::Float32) continue;
    if (!HasChannelAxis(input->output.shape.layout) || outputs.count(input->output.id) == 0) {
      continue;
    }
    throw std::invalid_argument("Target " + target_name + " cannot compile " + network +
                                ": graph input '" + input->output.id +
                                "' is also one of its outputs, and the bf16 road takes a float "
                                "input with channels only through a cast for each node that "
                                "reads it");
  }
}

// How messages name the architecture: its preset name, else the text when it is one line.
std::string ArchLabel(const Arch& arch, const std::string& arch_text) {
  if (arch.name) return "'" + *arch.name + "'";
  if (arch_text.find('\n') == std::string::npos) return "'" + arch_text + "'";
  return "of the given description";
}

// A transpose runs on a permutator (reshaper) unit: the bf16 code generator turns it into
// permutator runs, which no other unit executes. A bf16 target refuses one on an architecture
// without that unit, naming the node, so that neither of the chip's roads meets it later (the
// main IP's translator has no form of a permutator run).
void CheckPermutatorTakes(const ir::InternalGraph& graph, const std::string& network,
                          const Arch& arch, const std::string& arch_text,
                          const std::string& target_name) {
  if (arch.permutator_unit_count > 0) return;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* transpose = node.get<ir::Transpose>();
    if (transpose == nullptr) continue;
    throw std::invalid_argument("Target " + target_name + " cannot compile " + network +
                                ": node '" + transpose->output.id +
                                "' (Transpose) runs on a permutator (reshaper) unit, and "
                                "architecture " +
                                ArchLabel(arch, arch_text) + " has none");
  }
}

// Why the chips' transposed convolution cannot compute `conv`, or empty. The instruction sets an
// output word at the first tap that reaches it and adds the later ones, and writes no word that
// no tap reaches: a kernel shorter than its stride leaves such words, and a dilated kernel, which
// the translators run tap by tap, leaves the first tap's gaps unset.
std::string TransposedGeometryGap(const ir::QuantizedTransConv2d& conv) {
  const std::vector<std::int32_t>& weight = conv.weight.shape.shape;
  if (weight.size() != 4) return "";
  const std::int32_t kh = weight[2];
  const std::int32_t kw = weight[3];
  std::ostringstream why;
  if (conv.dilations.h != 1 || conv.dilations.w != 1) {
    why << "is dilated (" << conv.dilations.h << " x " << conv.dilations.w
        << "), and the chip's transposed convolution, run one kernel tap at a time, leaves the "
           "output positions its first tap does not reach unwritten";
  } else if (kh < conv.strides.h || kw < conv.strides.w) {
    why << "has a " << kh << " x " << kw << " kernel with strides " << conv.strides.h << " x "
        << conv.strides.w
        << ", and the chip's transposed convolution leaves the output positions that no kernel "
           "tap reaches unwritten";
  }
  return why.str();
}

// A transposed convolution reads int8 data of zero point 0: neither its integer kernels nor the
// chips apply an input zero point. An integer target refuses one that is handed other data (an
// unsigned pooled map, say), naming the node, its input and the input's domain, and one whose
// geometry the chips' instruction cannot cover.
void CheckTransposedInputs(const ir::InternalModule& mod, const std::string& target_name) {
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* conv = node.get<ir::QuantizedTransConv2d>();
      if (conv == nullptr) continue;
      if (const std::string why = TransposedGeometryGap(*conv); !why.empty()) {
        throw std::invalid_argument("Target " + target_name + " cannot compile network '" + name +
                                    "': node '" + conv->output.id + "' (QuantizedTransConv2d) " +
                                    why);
      }
      std::int32_t zero_point = 0;
      for (const ir::InternalNodeVariant& other : graph.operators) {
        const auto* constant = other.get<ir::Int32VecConstant>();
        if (constant == nullptr || constant->output.id != conv->input_zero_point.id) continue;
        if (!constant->values.empty()) zero_point = constant->values.front();
      }
      if (conv->input.type == ir::DataType::Int8 && zero_point == 0) continue;
      std::ostringstream text;
      text << "Target " << target_name << " cannot compile network '" << name << "': node '"
           << conv->output.id << "' (QuantizedTransConv2d) reads '" << conv->input.id
           << "' of type " << conv->input.type << " with zero point " << zero_point
           << ", and a transposed convolution reads Int8 data of zero point 0";
      throw std::invalid_argument(text.str());
    }
  }
}

// The integer emitters compute a grouped convolution (neither plain nor depthwise) only
// undilated; both integer roads refuse a dilated one, naming the node.
void CheckGroupedDilations(const ir::InternalModule& mod, const std::string& target_name) {
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* conv = node.get<ir::QuantizedConv2d>();
      if (conv == nullptr || conv->groups < 2) continue;
      const std::vector<std::int32_t>& weight = conv->weight.shape.shape;
      const bool depthwise =
          conv->groups == conv->output_channels && weight.size() == 4 && weight[1] == 1;
      if (depthwise || (conv->dilations.h == 1 && conv->dilations.w == 1)) continue;
      throw std::invalid_argument(
          "Target " + target_name + " cannot compile network '" + name + "': node '" +
          conv->output.id + "' is a grouped convolution (" + std::to_string(conv->groups) +
          " groups) with dilations " + std::to_string(conv->dilations.h) + " x " +
          std::to_string(conv->dilations.w) + ", which the integer targets compute only undilated");
    }
  }
}

// The padding the chips take on each side of a convolution: at most the architecture's
// max_pad, and less than the dilated kernel's extent on that axis, so that every output row and
// column reads some input (a tile lying wholly in a wider border reads no input, which the
// tiler cannot cut). Both integer roads refuse a wider one, naming the node; the interpreter
// would otherwise pad a few-byte input to whatever the border declares. The padding checked is
// the one the convolution has once the compile folds a Pad before it into it (the quantizer
// writes a border of its own as such a Pad), as both roads compute it.
void CheckConvolutionPadding(const ir::InternalModule& mod, const Arch& arch,
                             const std::string& arch_text, const std::string& target_name) {
  const ir::InternalModule fused = passFusePadAndQConv(mod);
  for (const auto& [name, graph] : fused.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* conv = node.get<ir::QuantizedConv2d>();
      if (conv == nullptr || conv->weight.shape.shape.size() != 4) continue;
      const std::int64_t kh = conv->weight.shape.shape[2];
      const std::int64_t kw = conv->weight.shape.shape[3];
      const std::int64_t span_h = std::int64_t{conv->dilations.h} * (kh - 1) + 1;
      const std::int64_t span_w = std::int64_t{conv->dilations.w} * (kw - 1) + 1;
      const struct {
        const char* side;
        std::int32_t pad;
        std::int64_t span;
        const char* axis;
      } sides[] = {{"top", conv->padding.t, span_h, "rows"},
                   {"bottom", conv->padding.b, span_h, "rows"},
                   {"left", conv->padding.l, span_w, "columns"},
                   {"right", conv->padding.r, span_w, "columns"}};
      for (const auto& side : sides) {
        const std::string head = "Target " + target_name + " cannot compile network '" + name +
                                 "': node '" + conv->output.id + "' (QuantizedConv2d) pads " +
                                 std::to_string(side.pad) + " " + side.axis + " at the " +
                                 side.side;
        if (side.pad > arch.max_pad) {
          throw std::invalid_argument(head + ", and architecture " + ArchLabel(arch, arch_text) +
                                      " pads at most " + std::to_string(arch.max_pad));
        }
        if (side.pad >= side.span && side.pad > 0) {
          throw std::invalid_argument(head + ", as many as its dilated kernel spans (" +
                                      std::to_string(side.span) + "), so its outer " + side.axis +
                                      " read only padding; the padding stays below the kernel's "
                                      "extent");
        }
      }
    }
  }
}

// A convolution one of whose output pixels reads an input window over the tile limits of `arch`
// and `cfg` (a 3x3 kernel of dilation 16 over a plane of 16 rows reads 16 x 33 inputs for one
// pixel) has no tile of any size. A plain convolution whose one kernel row a tile holds is read a
// kernel row at a time; both integer roads refuse any other, naming the node, so that the
// chip's interpreter computes no network its compile cannot tile. The window is the one the
// convolution has once the compile folds a Pad before it into it. Limits that cannot be had are
// the tiler's to refuse, on the road that tiles.
void CheckConvolutionWindows(const ir::InternalModule& mod, const Arch& arch, const CCfg& cfg) {
  std::optional<TileLimits> limits;
  try {
    limits = GetTileLimits(arch, cfg);
  } catch (const std::invalid_argument&) {
    return;
  }
  const ir::InternalModule fused = passFusePadAndQConv(mod);
  for (const auto& [name, graph] : fused.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* conv = node.get<ir::QuantizedConv2d>();
      if (conv == nullptr || conv->weight.shape.rank != 4) continue;
      // The tiler computes these a kernel row at a time, one row's weights in one bank.
      if (ReadsByKernelRows(*conv, *limits, arch) &&
          int64_t{conv->weight.shape.at(3)} * arch.channels <= arch.weight_mem_bank_size) {
        continue;
      }
      RefuseWindowPastTileLimits(conv->output.id, conv->input.shape, conv->output.shape,
                                 conv->weight.shape.at(2), conv->weight.shape.at(3), conv->strides,
                                 conv->dilations, conv->padding, *limits);
    }
  }
}

// Every operator of a network needs the convolution units' accumulators (the tiling measures
// its tiles by them): an architecture without convolution units (the reshaper IP) computes no
// network that has one. The compile road and the chip's interpreter both refuse it, naming the
// first operator, so that both roads of such a chip refuse the same networks.
void CheckConvolutionUnits(const ir::InternalGraph& graph, const std::string& network,
                           const Arch& arch, const std::string& arch_text,
                           const std::string& target_name) {
  if (arch.convolution_unit_count != 0 || arch.depthwise_conv_unit_count != 0) return;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.empty() || IsGraphEndOrConstant(node)) continue;
    throw std::invalid_argument("Architecture " + ArchLabel(arch, arch_text) +
                                " has no convolution units, so target " + target_name +
                                " cannot compile " + network + " (its first operator is node '" +
                                node.Visit(GetTensor{}).id + "')");
  }
}

// A node that only the bf16 road computes, on an integer road.
void RefuseFloatOnlyKind(const ir::InternalNodeVariant& node, const std::string& network,
                         const std::string& target_name) {
  const std::string_view kind = FloatOnlyKind(node);
  if (kind.empty()) return;
  throw std::invalid_argument("Target " + target_name + " compiles quantized networks, but " +
                              network + " is a float network (node '" + node.Visit(GetTensor{}).id +
                              "' is a " + std::string(kind) +
                              "): quantize it, or compile it for a bf16 target");
}

// The integer roads compute bytes and accumulators: a float32 tensor reaches them only at a
// Dequantize. An operator of float32 values there was handed a float network, whose values the
// integer kernels would take for bytes (a max pool of floats pooled their bytes), so it is
// refused naming the node. It runs after RefuseFloatOnlyKind has seen every node, so that a
// network that one refuses keeps its text.
void CheckNoFloatOperators(const ir::InternalGraph& graph, const std::string& network,
                           const std::string& target_name) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.empty() || IsGraphEndOrConstant(node) || node.is<ir::Dequantize>()) continue;
    const ir::Tensor output = node.Visit(GetTensor{});
    if (output.type != ir::DataType::Float32) continue;
    throw std::invalid_argument("Target " + target_name + " compiles quantized networks, but " +
                                network + " is a float network (node '" + output.id + "' (" +
                                ir::OperatorIdToStr(node.index()) +
                                ") computes Float32 values): quantize it, or compile it for a "
                                "bf16 target");
  }
}

// Refuses a float network on the chip-exact interpreter's road as CheckCompileRoadTakes refuses
// it on the compile road.
void CheckQuantizedNetwork(const ir::InternalGraph& graph, const std::string& network,
                           const std::string& target_name) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.empty() || IsGraphEndOrConstant(node)) continue;
    RefuseFloatOnlyKind(node, network, target_name);
  }
  CheckNoFloatOperators(graph, network, target_name);
}

// Refuses, before any pass of the compile road runs, a network that the road of `target`
// cannot turn into code on `arch`, naming the network, its first offending node, the target and
// the architecture.
void CheckCompileRoadTakes(const ir::InternalModule& mod, const Arch& arch,
                           const std::string& arch_text, const CCfg& cfg) {
  const ExecutionTarget target = cfg.target;
  if (mod.functions.size() != 1) return;  // the pipeline refuses such a module itself
  const auto& [name, graph] = *mod.functions.begin();
  const std::string network = "network '" + name + "'";
  const std::string target_name = TargetName(target);
  const bool bf16 = IsBf16Target(target);
  CheckConvolutionUnits(graph, network, arch, arch_text, target_name);
  bool has_operator = false;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.empty() || IsGraphEndOrConstant(node)) continue;
    const std::string id = node.Visit(GetTensor{}).id;
    has_operator = true;
    // The first-generation chip has no transposed convolution; its interpreter refuses the node
    // as well, so both roads of the chip refuse the same networks.
    if (!bf16 && node.is<ir::QuantizedTransConv2d>() && IsOrvik1(arch)) {
      throw std::invalid_argument("Target " + target_name + " cannot compile " + network +
                                  ": node '" + id +
                                  "' is a QuantizedTransConv2d, which the first-generation "
                                  "architecture " +
                                  ArchLabel(arch, arch_text) + " cannot compute");
    }
    if (!bf16) RefuseFloatOnlyKind(node, network, target_name);
  }
  if (!bf16) CheckNoFloatOperators(graph, network, target_name);
  if (bf16) {
    CheckBf16Takes(graph, network, target_name);
    CheckFloatInputsAreNoOutputs(graph, network, target_name);
    // The float bf16 interpreter computes such a tensor; the units' roads have no form of it.
    CheckMatrixLayouts(graph, network, target_name);
    CheckEvaluationOrder(mod, target_name);
  }
  CheckUnitSampling(graph, network, target_name);
  if (!bf16) CheckTransposedInputs(mod, target_name);
  if (!bf16) CheckGroupedDilations(mod, target_name);
  if (!bf16) CheckConvolutionPadding(mod, arch, arch_text, target_name);
  if (!bf16) CheckConvolutionWindows(mod, arch, cfg);
  if (has_operator && bf16 && !arch.has_axo2) {
    throw std::invalid_argument("Target " + target_name +
                                " needs a second-generation architecture (has_axo2), and "
                                "architecture " +
                                ArchLabel(arch, arch_text) + " is not one: " + network +
                                " cannot be compiled for it");
  }
  if (bf16) CheckPermutatorTakes(graph, network, arch, arch_text, target_name);
}

CCfg ParseConfig(const std::string& cfg_text) {
  std::optional<CCfg> cfg = ParseYamlText(cfg_text, "Wrong compiler config ",
                                          [&cfg_text] { return CCfg::FromString(cfg_text); });
  if (!cfg) throw std::runtime_error("Wrong compiler config '" + cfg_text + "'");
  return *cfg;
}

std::optional<Arch> ParseArch(const std::string& arch_text, const std::string& refusal) {
  return ParseYamlText(arch_text, refusal, [&arch_text] { return Arch::FromString(arch_text); });
}

// What an entry point works from: its configuration, the host module's input order and
// internal form, checked as every road needs them, and the architecture where it reads one.
struct EntryInputs {
  CCfg cfg;
  InputOrderMap order;
  ir::InternalModule internal;
  std::optional<Arch> arch;
};

// The words an entry point refuses its inputs with, and what it takes.
struct EntryRules {
  // The end of the message for a module of more than one function.
  std::string_view more_functions;
  // The start of the message for an architecture text that does not parse.
  std::string_view arch_refusal;
  // The compile road's record-level entry: it refuses the Interpreter and InterpreterHw
  // targets, and reads the architecture, which every target it takes needs, before it checks
  // the module.
  bool records_only;
};

constexpr EntryRules kCompileEntry{"Received more than 1 IR functions in the module",
                                   "ERROR while parsing arch string: Wrong arch config ", false};
constexpr EntryRules kRecordsEntry{"Received multiple functions per mod.", "Wrong arch config ",
                                   true};

// Whether target `target` of Compile works on an architecture: the float32 interpreters and the
// quantizer's preparation store its text unparsed.
bool ReadsArch(ExecutionTarget target) {
  return target != ExecutionTarget::Interpreter && target != ExecutionTarget::Quantizer &&
         target != ExecutionTarget::InterpreterBf16;
}

Arch ReadArch(const std::string& arch_text, const EntryRules& rules) {
  const std::string refusal(rules.arch_refusal);
  std::optional<Arch> arch = ParseArch(arch_text, refusal);
  if (!arch) throw std::runtime_error(refusal + "'" + arch_text + "'");
  return *arch;
}

// The opening of every entry point, in one order: the configuration, the targets the entry
// refuses, the architecture's preset name (for every target, also those that store the text
// unparsed: the executor needs it), the module's internal form, then the module's checks and
// the architecture in the order `rules` gives.
EntryInputs OpenEntry(const ir::Module& mod, const std::string& arch_text,
                      const std::string& cfg_text, const EntryRules& rules) {
  EntryInputs in;
  in.cfg = ParseConfig(cfg_text);
  const ExecutionTarget target = in.cfg.target;
  if (rules.records_only &&
      (target == ExecutionTarget::Interpreter || target == ExecutionTarget::InterpreterHw)) {
    FailCheck<std::invalid_argument>(
        "!interpreter", "CompileToLow does not compile for target " + TargetName(target));
  }
  CheckArchPresetName(arch_text);
  in.order = GetInputOrder(mod);
  in.internal = passTransformToInternalIr(mod);
  if (rules.records_only) in.arch = ReadArch(arch_text, rules);
  // Names the node and tensor of a broken edge in the host's words before the validation of
  // the internal form would.
  CheckGraphEdges(in.internal, rules.more_functions);
  // Before any target's pass or oneDNN call, so a declared extent the nodes cannot produce is
  // refused naming the node rather than at the first run.
  CheckNodeExtents(mod);
  in.internal = PassValidateInputIr(in.internal);
  if (!rules.records_only && ReadsArch(target)) in.arch = ReadArch(arch_text, rules);
  return in;
}

// The compile road from an opened entry: its refusals, then the internal pipeline.
std::map<std::string, FuncLow> CompileRoad(const ir::Module& mod, EntryInputs& in,
                                           const std::string& arch_text,
                                           const SubFunctionSink& sink = nullptr) {
  CheckCompileRoadTakes(in.internal, *in.arch, arch_text, in.cfg);
  return InternalCompile(mod, in.order, in.internal, *in.arch, in.cfg, sink);
}

// `cfg_text` with its batch cutting factor set to `factor`.
std::string WithBatchCutting(const std::string& cfg_text, int factor) {
  YAML::Node root = YAML::Load(cfg_text);
  root["batch_cutting_factor"] = factor;
  YAML::Emitter out;
  out << root;
  return out.c_str();
}

// A simulator target's compile, each sub-function encoded as it leaves its task, so the compile
// never holds the code of all of them. Where the memories of SimulatorBf16 cannot hold a
// subgraph's buffers at the configured chunk of images, the network is compiled again with the
// batch cut into the next finer chunks, whose subgraphs hold the buffers of fewer images at
// once; the artifact then repeats its program over more chunks. Where no chunk compiles, the
// refusal at the configured chunk stands.
std::vector<std::uint8_t> CompileSimulatorRoad(const ir::Module& mod, EntryInputs& in,
                                               const std::string& arch_text,
                                               const std::string& cfg_text) {
  const auto compile = [&mod, &arch_text](EntryInputs& entry) {
    SimArtifactWriter writer(arch_text, entry.cfg);
    const auto sink = [&writer](const std::string& function, const SubFuncLow& record) {
      writer.Add(function, record);
    };
    return WriteCompileRoadArtifact(CompileRoad(mod, entry, arch_text, sink), arch_text, entry.cfg,
                                    &writer);
  };
  if (in.cfg.target != ExecutionTarget::SimulatorBf16) return compile(in);
  try {
    return compile(in);
  } catch (const schedule::MemoryRefusal& refusal) {
    // The entry is opened again for each factor: the attempt that failed has worked on `in`.
    std::string reason = refusal.what();
    for (const int factor : FinerBatchCuttings(mod, in.cfg.batch_cutting_factor)) {
      LOG(WARNING) << reason << "; compiling the batch in " << factor << " chunks instead";
      EntryInputs entry =
          OpenEntry(mod, arch_text, WithBatchCutting(cfg_text, factor), kCompileEntry);
      try {
        return compile(entry);
      } catch (const schedule::MemoryRefusal& finer) {
        reason = finer.what();
      }
    }
    throw;
  }
}

}  // namespace

std::map<std::string, FuncLow> CompileToLow(const ir::Module& mod, const std::string& arch_text,
                                            const std::string& cfg_text) {
  EntryInputs in = OpenEntry(mod, arch_text, cfg_text, kRecordsEntry);
  return CompileRoad(mod, in, arch_text);
}

std::vector<std::uint8_t> CompileToBytestream(const std::map<std::string, FuncLow>& functions,
                                              const std::string& arch_text,
                                              const std::string& cfg_text) {
  const CCfg cfg = ParseConfig(cfg_text);
  return WriteCompileRoadArtifact(functions, arch_text, cfg);
}

std::vector<std::uint8_t> Compile(const ir::Module& mod, std::string arch_text,
                                  std::string cfg_text) {
  InitLoggingConfig();
  // An empty module names no function here; input validation then refuses it.
  const std::string name = mod.functions.empty() ? std::string() : mod.functions.begin()->first;
  LOG(INFO) << "Starting compilation of graph '" << name << "' ...";
  EntryInputs in = OpenEntry(mod, arch_text, cfg_text, kCompileEntry);
  const ExecutionTarget target = in.cfg.target;
  CheckBatchCutting(mod, in.cfg);
  if (IsSimulatorTarget(target)) return CompileSimulatorRoad(mod, in, arch_text, cfg_text);
  if (!IsInterpreterTarget(target)) {
    return WriteCompileRoadArtifact(CompileRoad(mod, in, arch_text), arch_text, in.cfg);
  }

  const InputOrderMap& order = in.order;
  ir::InternalModule& internal = in.internal;
  const std::optional<Arch>& arch = in.arch;

  const ir::QuantizationParamMap qmap = GetQuantizationInfo(mod);
  internal = passExportToDot(internal, name + "_int_initial", ".");
  InterpreterArtifact artifact;
  artifact.target = target;
  if (target == ExecutionTarget::InterpreterHw || target == ExecutionTarget::InterpreterHwBf16) {
    // The chip-exact interpreters take the configurations the chip takes, as the simulated
    // roads do.
    Validate(*arch, in.cfg);
    for (const auto& [function, graph] : internal.functions) {
      CheckConvolutionUnits(graph, "network '" + name + "'", *arch, arch_text, TargetName(target));
    }
  }
  if (target == ExecutionTarget::InterpreterHw) {
    for (const auto& [function, graph] : internal.functions) {
      CheckQuantizedNetwork(graph, "network '" + name + "'", TargetName(target));
      CheckUnitSampling(graph, "network '" + name + "'", TargetName(target));
    }
    CheckTransposedInputs(internal, TargetName(target));
    CheckGroupedDilations(internal, TargetName(target));
    CheckConvolutionPadding(internal, *arch, arch_text, TargetName(target));
    CheckConvolutionWindows(internal, *arch, in.cfg);
    internal = RunSteps(internal, IntegerSteps(IntegerRoad::InterpreterHw,
                                               {.arch = &*arch, .order = &order, .qmap = &qmap}));
    artifact.is_orvik1 = IsOrvik1(*arch);
  } else if (target == ExecutionTarget::Quantizer) {
    internal = RunQuantizerPreparation(internal);
  } else if (IsBf16Target(target)) {
    CheckBf16Takes(internal.functions.begin()->second, "network '" + name + "'",
                   TargetName(target));
    if (target == ExecutionTarget::InterpreterHwBf16) {
      CheckUnitSampling(internal.functions.begin()->second, "network '" + name + "'",
                        TargetName(target));
      CheckMatrixLayouts(internal.functions.begin()->second, "network '" + name + "'",
                         TargetName(target));
      CheckPermutatorTakes(internal.functions.begin()->second, "network '" + name + "'", *arch,
                           arch_text, TargetName(target));
    }
    CheckEvaluationOrder(internal, TargetName(target));
    internal = RunNyraPassesForBf16Cast(internal);
    if (target == ExecutionTarget::InterpreterHwBf16) {
      internal = RunNyraPassesForIntBF16(internal, order);
      internal = PassStageWidePoolsBf16(internal, *arch, in.cfg);
      // The chip-exact interpreter refuses what the chip has no form of, as the simulated road
      // does at its padding.
      RefuseNodesOffTheBf16Units(internal);
      RefuseWindowsOverTheTileLimits(internal, *arch, in.cfg);
      internal = passExportToDot(internal, name + "_bf16", ".");
    }
  }
  if (target != ExecutionTarget::Quantizer) {
    // The executor binds the graph with the interpreter of the target and architecture; a node
    // it has no operator for is refused here, naming the node. Without an architecture that
    // parses, the executor refuses the artifact anyway.
    std::optional<Arch> run_arch = arch;
    if (!run_arch) {
      // The float32 Interpreter stores a text that is no YAML as it stores any other.
      try {
        run_arch = Arch::FromString(arch_text);
      } catch (const YAML::ParserException&) {
        // No architecture to bind with: the float32 interpreter binds without one.
      }
    }
    if (run_arch || target == ExecutionTarget::Interpreter) {
      execute::interpreter::CheckBindable(internal.functions.begin()->second, target,
                                          artifact.is_orvik1
                                              ? execute::interpreter::CompatibilityMode::ORVIK1
                                              : execute::interpreter::CompatibilityMode::NONE,
                                          run_arch ? &*run_arch : nullptr);
    }
  }
  artifact.cfg = std::move(cfg_text);
  artifact.arch = std::move(arch_text);
  artifact.module = std::move(internal);
  return WriteInterpreterArtifact(artifact);
}

}  // namespace nyra::compile
