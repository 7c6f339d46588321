// Regular activation merge: seven chain shapes on the pattern matcher, one generator.
#include "virtual/pass_merge_act_regular.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "config/compile_checks.h"
#include "interpreter/interpreter_utils.h"
#include "ir/producer_order.h"
#include "ir/relations.h"

namespace nyra::compile {
namespace {

// act_type codes: generic IP and first-generation chip.
constexpr std::int32_t kRegular = 2;
constexpr std::int32_t kHardSwish = 7;
constexpr std::int32_t kOrvik1Regular = 0;
constexpr std::int32_t kOrvik1HardSwish = 1;

// One chain shape: the node kinds from the last node down to the BiasAdd (the convolution
// below it is implied), and which level's Clip gives the bounds (none when negative).
struct ChainShape {
  std::vector<std::int32_t> ops_top_down;
  int clip_level;
};

OpTypePattern PatternOf(const ChainShape& shape) {
  OpTypePattern pattern = AnyOp<ir::QuantizedConv2d, ir::QuantizedTransConv2d>();
  for (auto op = shape.ops_top_down.rbegin(); op != shape.ops_top_down.rend(); ++op) {
    pattern = OpTypePattern{{*op}, {}}.WithInput(std::move(pattern));
  }
  return pattern;
}

template <typename Node>
std::optional<Node> NodeOf(const NodeDef& record) {
  if (!record.ir_node.is<Node>()) return std::nullopt;
  return *record.ir_node.get<Node>();
}

// The Clip that a leaky ReLU of slope 0 is, a ReLU in its output domain: from the output's zero
// point to the type's top. The activation unit applies no slope of 0, so the block clips
// instead; without it a ReLU into a domain whose zero point lies above the type's bottom (one
// shared with a concatenation) let the values below 0 through.
ir::Clip ReluOfSlopeZero(const ir::LeakyReLU& leaky, const Relations& relations) {
  ir::Clip clip;
  clip.min = static_cast<float>(
      GetConstantValue<ir::Int32VecConstant>(relations, leaky.output_zero_point));
  clip.max = leaky.output.type == ir::DataType::Int8 ? 127.0F : 255.0F;
  clip.output = leaky.output;
  return clip;
}

// The generator: walks the match down its first inputs, builds the ActRegular and emits the
// convolution, then the new node.
bool FuseChain(const NodeMatch& match, const ChainShape& shape, const Arch& arch,
               const Relations& relations, bool& changed, std::vector<NodeDef>* new_nodes) {
  std::optional<ir::Requantize> requantize;
  std::optional<ir::BiasAdd> bias_add;
  std::optional<ir::Clip> clip;
  const NodeMatch* level = &match;
  for (std::size_t i = 0; i < shape.ops_top_down.size(); ++i, level = &level->inputs.at(0)) {
    if (static_cast<int>(i) == shape.clip_level) clip = NodeOf<ir::Clip>(level->node);
    if (!requantize) requantize = NodeOf<ir::Requantize>(level->node);
    if (!bias_add) bias_add = NodeOf<ir::BiasAdd>(level->node);
  }
  CHECK(requantize && bias_add);
  const std::optional<ir::LeakyReLU> leaky = NodeOf<ir::LeakyReLU>(match.node);
  if (leaky && leaky->negative_slope == 0.0 && !clip) clip = ReluOfSlopeZero(*leaky, relations);
  const NodeDef& conv = level->node;
  new_nodes->push_back(conv);
  new_nodes->push_back(BuildActRegular(*requantize, *bias_add, clip, leaky,
                                       NodeOf<ir::HSwish>(match.node), match.node, arch));
  changed = true;
  return true;
}

ir::InternalModule RunMatcher(const ir::InternalModule& module, const Arch& arch, bool& changed,
                              const ChainShape& shape) {
  const OpTypePattern pattern = PatternOf(shape);
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph& rewritten = result.AddFunction(name);
    const Relations relations(graph);
    const MatchGenerator generator = [&](const NodeMatch& match, const std::set<std::string>&,
                                         const std::set<std::string>&,
                                         std::vector<NodeDef>* new_nodes) {
      return FuseChain(match, shape, arch, relations, changed, new_nodes);
    };
    const GraphDef input{relations};
    GraphDef output;
    MatchAndTransform(input, pattern, generator, false, &output, nullptr);
    rewritten = output.GetInternalGraph();
  }
  return result;
}

constexpr std::int32_t kClip = OpIdx<ir::Clip>();
constexpr std::int32_t kCast = OpIdx<ir::Cast>();
constexpr std::int32_t kRequantize = OpIdx<ir::Requantize>();
constexpr std::int32_t kBiasAdd = OpIdx<ir::BiasAdd>();
constexpr std::int32_t kLeakyReLU = OpIdx<ir::LeakyReLU>();
constexpr std::int32_t kHSwish = OpIdx<ir::HSwish>();

using Matcher = ir::InternalModule (*)(const ir::InternalModule&, const Arch&, bool&);

}  // namespace

void CheckHardSwishScale(const std::string& node, float scale) {
  if (!(std::roundf(6.0f / scale) > 255.0f)) return;
  std::ostringstream message;
  message << "Hard swish " << node << ": its scale " << scale << " is below " << kHardSwishMinScale
          << " (6/255), the smallest whose constants round(3/scale) and round(6/scale) the "
             "activation unit holds in 9 bits; the result would saturate";
  throw std::runtime_error(message.str());
}

NodeDef BuildActRegular(const ir::Requantize& requantize, const ir::BiasAdd& bias_add,
                        const std::optional<ir::Clip>& clip,
                        const std::optional<ir::LeakyReLU>& leaky_relu,
                        const std::optional<ir::HSwish>& hswish, const NodeDef& last,
                        const Arch& arch) {
  CHECK(!(leaky_relu && hswish));
  const bool orvik1 = IsOrvik1(arch);
  ir::ActRegular act;
  act.input = bias_add.data;
  act.bias = bias_add.bias;
  act.input_scale = requantize.input_scale;
  act.input_zero_point = requantize.input_zero_point;
  if (leaky_relu) {
    act.output_scale = leaky_relu->output_scale;
    act.output_zero_point = leaky_relu->output_zero_point;
  } else if (hswish) {
    act.output_scale = hswish->output_scale;
    act.output_zero_point = hswish->output_zero_point;
  } else {
    act.output_scale = requantize.output_scale;
    act.output_zero_point = requantize.output_zero_point;
  }
  act.output = last.ir_node.Visit(GetTensor{});
  if (clip) {
    // The conversion the interpreter's Clip applies to its bounds, so the fused node bounds
    // alike.
    act.clip_min = execute::interpreter::TruncateToInt32(clip->min);
    act.clip_max = execute::interpreter::TruncateToInt32(clip->max);
  } else if (act.output.type == ir::DataType::Int8) {
    act.clip_min = -128;
    act.clip_max = 127;
  } else {
    act.clip_min = 0;
    act.clip_max = 255;
  }
  act.negative_slope = leaky_relu ? leaky_relu->negative_slope : 0.0;
  if (hswish) {
    act.act_type = orvik1 ? kOrvik1HardSwish : kHardSwish;
    act.scale_factor = 1.0 / 6.0;
  } else {
    act.act_type = orvik1 ? kOrvik1Regular : kRegular;
    act.scale_factor = 0.0;
  }

  NodeDef record;
  record.name = last.name;
  record.op = OpIdx<ir::ActRegular>();
  record.inputs = {act.input.id,        act.bias.id,
                   act.input_scale.id,  act.input_zero_point.id,
                   act.output_scale.id, act.output_zero_point.id};
  record.ir_node = act;
  return record;
}

ir::InternalModule MatchHSwish(const ir::InternalModule& module, const Arch& arch, bool& changed) {
  return RunMatcher(module, arch, changed, {{kHSwish, kRequantize, kBiasAdd}, -1});
}

ir::InternalModule MatchClipCastLeakyReLU(const ir::InternalModule& module, const Arch& arch,
                                          bool& changed) {
  return RunMatcher(module, arch, changed, {{kLeakyReLU, kCast, kClip, kRequantize, kBiasAdd}, -1});
}

ir::InternalModule MatchLeakyReLU(const ir::InternalModule& module, const Arch& arch,
                                  bool& changed) {
  return RunMatcher(module, arch, changed, {{kLeakyReLU, kRequantize, kBiasAdd}, -1});
}

ir::InternalModule MatchClipCastClip(const ir::InternalModule& module, const Arch& arch,
                                     bool& changed) {
  return RunMatcher(module, arch, changed, {{kClip, kCast, kClip, kRequantize, kBiasAdd}, 0});
}

ir::InternalModule MatchClipCast(const ir::InternalModule& module, const Arch& arch,
                                 bool& changed) {
  return RunMatcher(module, arch, changed, {{kCast, kClip, kRequantize, kBiasAdd}, 1});
}

ir::InternalModule MatchClip(const ir::InternalModule& module, const Arch& arch, bool& changed) {
  return RunMatcher(module, arch, changed, {{kClip, kRequantize, kBiasAdd}, 0});
}

ir::InternalModule MatchNoClip(const ir::InternalModule& module, const Arch& arch, bool& changed) {
  return RunMatcher(module, arch, changed, {{kRequantize, kBiasAdd}, -1});
}

ir::InternalModule passMergeRegularActivation(const ir::InternalModule& module, const Arch& arch) {
  // Every shape runs before each shorter shape that forms its front part.
  static constexpr Matcher kMatchers[] = {MatchHSwish,       MatchClipCastLeakyReLU, MatchLeakyReLU,
                                          MatchClipCastClip, MatchClipCast,          MatchClip,
                                          MatchNoClip};
  ir::InternalModule result = module;
  for (const Matcher matcher : kMatchers) {
    // A node takes part in one match per run, so a convolution feeding two chains needs a run
    // per chain.
    bool changed = true;
    while (changed) {
      changed = false;
      result = matcher(result, arch, changed);
    }
  }
  // The matcher leaves each convolution where its chain ended, possibly after readers of it.
  for (auto& [name, graph] : result.functions) graph = quantizer::SortProducersFirst(graph);
  if (!IsOrvik1(arch)) {
    for (const auto& [name, graph] : result.functions) {
      const Relations relations(graph);
      for (const ir::InternalNodeVariant& node : graph.operators) {
        const ir::ActRegular* act = node.get<ir::ActRegular>();
        if (act == nullptr || act->act_type != kHardSwish) continue;
        CheckHardSwishScale(act->output.id,
                            GetConstantValue<ir::FloatVecConstant>(relations, act->output_scale));
      }
    }
  }
  return result;
}

}  // namespace nyra::compile
