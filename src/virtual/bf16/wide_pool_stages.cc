/*
 * Replaces a global average pool, written as a depthwise convolution with equal weights, by a
 * chain of smaller averages when its plane exceeds the tile limits. StageGraph selects the
 * convolutions through MeanWeights, StagesOf factors the plane into windows, and LeadingStages
 * builds the nodes of all windows but the last. The last stage keeps the output and weight ids of
 * the original convolution, so its readers need no change. The result holds because the mean of
 * means over equal-sized blocks is the mean of the whole plane, up to rounding.
 */
#include "virtual/bf16/wide_pool_stages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"
#include "virtual/data_deps.h"

namespace nyra::compile {
namespace {

// Kernel size of one stage, in pixels; the leading stages also use it as their stride.
struct Window {
  std::int32_t h;
  std::int32_t w;
};

// The parameters are 64-bit so that h * w cannot overflow for 32-bit sizes. All three limits must
// hold: a plane within height and width can still be too large in area.
bool Fits(std::int64_t h, std::int64_t w, const TileLimits& limits) {
  return h <= limits.height && w <= limits.width && h * w <= limits.area;
}

// Whether `a` is the better first window of two that both leave a plane one window holds: the
// fewer pixels, then the squarer, then the shorter.
bool FewerPixels(const Window& a, const Window& b) {
  // Of 2x8 and 4x4, both 16 pixels, 4x4 wins as the squarer; of 2x4 and 4x2 the shorter 2x4 wins.
  // Two different windows never tie, so the choice does not depend on the search order.
  const std::int64_t pa = std::int64_t{a.h} * a.w, pb = std::int64_t{b.h} * b.w;
  if (pa != pb) return pa < pb;
  const int sa = std::abs(a.h - a.w), sb = std::abs(b.h - b.w);
  if (sa != sb) return sa < sb;
  return a.h < b.h;
}

// Whether `a` is the better window of two where none leaves a plane one window holds: the more
// pixels, then the squarer, then the shorter.
bool MorePixels(const Window& a, const Window& b) {
  // Differs from FewerPixels only in the direction of this first test; the tie-breaks are the
  // same.
  const std::int64_t pa = std::int64_t{a.h} * a.w, pb = std::int64_t{b.h} * b.w;
  if (pa != pb) return pa > pb;
  const int sa = std::abs(a.h - a.w), sb = std::abs(b.h - b.w);
  if (sa != sb) return sa < sb;
  return a.h < b.h;
}

// The windows of the stages of an h x w plane, the last the plane the others leave; none when the
// plane fits one window or no stages divide it.
std::optional<std::vector<Window>> StagesOf(std::int32_t h, std::int32_t w,
                                            const TileLimits& limits) {
  // A plane that fits needs no stages; without this test it would come back as a chain of one.
  if (Fits(h, w, limits)) return std::nullopt;
  std::vector<Window> stages;
  // Ends because each stage has more than one pixel and so shrinks the plane. With limits 8, 8 and
  // 64, a 24x24 plane takes 3x3, the smallest window leaving 8x8. A 72x72 plane has no such
  // window, so it takes the widest, 8x8, leaving 9x9, then 3x3, leaving 3x3.
  while (!Fits(h, w, limits)) {
    std::optional<Window> leaving_one, widest;
    for (std::int32_t kh = 1; kh <= h && kh <= limits.height; ++kh) {
      // Only exact divisors qualify: blocks of unequal size would make the mean of means wrong.
      if (h % kh != 0) continue;
      for (std::int32_t kw = 1; kw <= w && Fits(kh, kw, limits); ++kw) {
        // The 1x1 window is skipped, as it would leave the plane unchanged and the loop would not
        // end.
        if (w % kw != 0 || kh * kw == 1) continue;
        const Window window{kh, kw};
        if (!widest || MorePixels(window, *widest)) widest = window;
        if (Fits(h / kh, w / kw, limits) && (!leaving_one || FewerPixels(window, *leaving_one))) {
          leaving_one = window;
        }
      }
    }
    // No usable divisor, such as for 11x11 under a limit of 8. Stages found so far are dropped
    // too, and the convolution stays whole.
    if (!widest) return std::nullopt;
    const Window stage = leaving_one ? *leaving_one : *widest;
    stages.push_back(stage);
    h /= stage.h;
    w /= stage.w;
  }
  stages.push_back(Window{h, w});
  return stages;
}

// The weight constant `conv` reads, when it is a mean of its whole input plane that nothing else
// reads.
const ir::FloatVecConstant* MeanWeights(
    const ir::Conv2d& conv, const std::map<std::string, const ir::FloatVecConstant*>& constants,
    const Relations& relations) {
  const ir::Shape& in = conv.input.shape;
  const ir::Shape& out = conv.output.shape;
  const ir::Shape& weight = conv.weight.shape;
  // The ranks are tested first because the checks below read dimensions by index.
  if (in.rank != 4 || out.rank != 4 || weight.rank != 4) return nullptr;
  // One group per channel with one kernel each: the channels are averaged separately and never
  // mixed.
  if (conv.groups != in.at(1) || out.at(1) != in.at(1) || weight.at(0) != in.at(1) ||
      weight.at(1) != 1) {
    return nullptr;
  }
  // The kernel covers the whole plane and yields a single pixel, so each channel gives exactly one
  // mean.
  if (weight.at(2) != in.at(2) || weight.at(3) != in.at(3) || out.at(2) != 1 || out.at(3) != 1) {
    return nullptr;
  }
  if (conv.strides.h != 1 || conv.strides.w != 1 || conv.dilations.h != 1 ||
      conv.dilations.w != 1) {
    return nullptr;
  }
  if (conv.padding.t != 0 || conv.padding.b != 0 || conv.padding.l != 0 || conv.padding.r != 0) {
    return nullptr;
  }
  const auto found = constants.find(conv.weight.id);
  if (found == constants.end()) return nullptr;
  const auto read = relations.consumers.find(conv.weight.id);
  // The constant is later replaced by a smaller one under the same id, which any other reader
  // would then receive.
  if (read == relations.consumers.end() || read->second.size() != 1) return nullptr;
  // Compared exactly with this same expression, so weights that differ in the last bit are not
  // treated as a mean.
  const float mean = 1.0f / static_cast<float>(in.at(2) * in.at(3));
  const std::vector<float>& values = found->second->values;
  // Needed before the value test, since all_of also accepts an empty or short list.
  if (values.size() != static_cast<std::size_t>(weight.size)) return nullptr;
  if (!std::all_of(values.begin(), values.end(), [mean](float v) { return v == mean; })) {
    return nullptr;
  }
  return found->second;
}

// Each channel gets its own kernel of weights 1 / (h * w). For 24x24 split into 3x3 and 8x8, 1/9 *
// 1/64 gives the original 1/576.
ir::FloatVecConstant MeanOf(const std::string& id, std::int32_t channels, const Window& window) {
  ir::FloatVecConstant weights;
  weights.output = ir::Tensor{ir::DataType::BrainFloat16,
                              ir::Shape({channels, 1, window.h, window.w}, ir::layout::OIHW), id};
  weights.values.assign(static_cast<std::size_t>(weights.output.shape.size),
                        1.0f / static_cast<float>(window.h * window.w));
  return weights;
}

// The nodes of the stages before the last of `conv`, in order; `input` becomes the bf16 means
// the last stage reads.
std::vector<ir::InternalNodeVariant> LeadingStages(const ir::Conv2d& conv,
                                                   const std::vector<Window>& stages,
                                                   ir::Tensor& input) {
  std::vector<ir::InternalNodeVariant> nodes;
  const std::int32_t n = conv.input.shape.at(0), c = conv.input.shape.at(1);
  std::int32_t h = conv.input.shape.at(2), w = conv.input.shape.at(3);
  // Written as s + 1 < size so that the last window is left to the caller and no unsigned
  // subtraction can wrap.
  for (std::size_t s = 0; s + 1 < stages.size(); ++s) {
    const Window& window = stages[s];
    // Divides without remainder, because StagesOf picks only divisors of the remaining plane.
    h /= window.h;
    w /= window.w;
    const std::string id = conv.output.id + "_stage" + std::to_string(s);
    ir::FloatVecConstant weights = MeanOf(id + "_weights", c, window);
    ir::Conv2d stage;
    stage.dilations = {1, 1};
    stage.padding = {0, 0, 0, 0};
    // Stride equal to window makes the blocks tile the plane without overlap, so each pixel counts
    // once.
    stage.strides = {window.h, window.w};
    stage.groups = c;
    stage.output_channels = c;
    stage.input = input;
    stage.weight = weights.output;
    stage.output = ir::Tensor{ir::DataType::Float32, ir::Shape({n, c, h, w}, ir::layout::NCHW), id};
    ir::FloatVecConstant bias;
    // A zero bias leaves the means unchanged; the step is there to turn the Float32 result into
    // the bf16 the next stage reads.
    bias.values.assign(static_cast<std::size_t>(c), 0.0f);
    bias.output = ir::Tensor{ir::DataType::Float32, ir::Shape({c}, ir::layout::C), id + "_bias"};
    ir::ActRegularBf16 rounding;
    rounding.input = stage.output;
    rounding.bias = bias.output;
    rounding.output = ir::Tensor{ir::DataType::BrainFloat16,
                                 ir::Shape({n, c, h, w}, ir::layout::NCHW), id + "_bf16"};
    rounding.act_type = ir::ActApproxBf16Type::None;
    // Links the chain: the next stage reads this output, and after the loop the caller's tensor
    // names what the last stage reads.
    input = rounding.output;
    // The moves come after the tensors were copied into their readers above. Producers go in
    // before their readers.
    nodes.emplace_back(std::move(weights));
    nodes.emplace_back(std::move(stage));
    nodes.emplace_back(std::move(bias));
    nodes.emplace_back(std::move(rounding));
  }
  return nodes;
}

ir::InternalGraph StageGraph(const ir::InternalGraph& graph, const TileLimits& limits) {
  // The pointers refer to nodes of `graph`, which is not modified while they are in use.
  std::map<std::string, const ir::FloatVecConstant*> constants;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* constant = node.get<ir::FloatVecConstant>()) {
      constants.emplace(constant->output.id, constant);
    }
  }
  const Relations relations(graph);
  // The new weights of each staged convolution, by the id of the weights it replaces.
  std::map<std::string, ir::FloatVecConstant> last_weights;
  std::map<std::string, std::vector<ir::InternalNodeVariant>> before_conv;
  std::map<std::string, ir::Conv2d> last_stages;
  // A separate pass from the rewrite below, since a weight constant can stand before its
  // convolution and its replacement must be known by then.
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* conv = node.get<ir::Conv2d>();
    if (conv == nullptr) continue;
    const ir::FloatVecConstant* weights = MeanWeights(*conv, constants, relations);
    if (weights == nullptr) continue;
    const std::optional<std::vector<Window>> stages =
        StagesOf(conv->input.shape.at(2), conv->input.shape.at(3), limits);
    if (!stages) continue;
    // Only input and weight change. Stride 1 and the 1x1 output stay right, as the last window
    // covers all that the leading stages leave.
    ir::Conv2d last = *conv;
    before_conv[conv->output.id] = LeadingStages(*conv, *stages, last.input);
    ir::FloatVecConstant mean = MeanOf(weights->output.id, conv->input.shape.at(1), stages->back());
    last.weight = mean.output;
    last_weights.emplace(weights->output.id, std::move(mean));
    last_stages.emplace(conv->output.id, std::move(last));
  }
  if (last_stages.empty()) return graph;
  // Copying the graph and clearing its operators keeps whatever else it holds.
  ir::InternalGraph staged = graph;
  staged.operators.clear();
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* constant = node.get<ir::FloatVecConstant>()) {
      const auto found = last_weights.find(constant->output.id);
      if (found != last_weights.end()) {
        staged.operators.emplace_back(found->second);
        continue;
      }
    }
    if (const auto* conv = node.get<ir::Conv2d>()) {
      const auto found = last_stages.find(conv->output.id);
      if (found != last_stages.end()) {
        // The leading stages go directly before the convolution they feed, so the graph keeps its
        // dependency order.
        for (ir::InternalNodeVariant& stage : before_conv.at(conv->output.id)) {
          staged.operators.push_back(std::move(stage));
        }
        staged.operators.emplace_back(found->second);
        continue;
      }
    }
    staged.operators.push_back(node);
  }
  return staged;
}

}  // namespace

ir::InternalModule PassStageWidePoolsBf16(const ir::InternalModule& mod, const Arch& arch,
                                          const CCfg& config) {
  std::optional<TileLimits> limits;
  try {
    limits = GetTileLimits(arch, config);
  } catch (const std::invalid_argument&) {
    // Without tile limits there is nothing to measure a plane against, so the module is returned
    // as it came; other exceptions pass through.
    return mod;
  }
  ir::InternalModule result = mod;
  for (auto& [name, graph] : result.functions) graph = StageGraph(graph, *limits);
  return result;
}

}  // namespace nyra::compile
