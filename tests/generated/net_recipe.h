// A generated network as a short list of layers: the form the generator draws, the shrinker
// reduces and the regression files store as text. Build turns it into the float32 host module
// with weights from the network's seed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"

namespace nyra::netgen {

// Convolutional networks in NCHW run on the int8 and the bf16 roads; transformer layers in
// [batch, tokens, features] on the bf16 roads.
enum class Family { kCnn, kTransformer };

enum class Op {
  kConv,        // k x kw convolution with bias and `act`: out_c, strides, pads, dilation, groups
  kTransConv,   // transposed convolution with bias and `act`: out_c, k, stride, pads, dilation,
                // groups
  kMaxPool,     // k x kw window, strides, pads, the last window over the end kept or not
  kGlobalPool,  // the mean of each channel's plane
  kUpsample,    // by `factor` (nearest neighbour by two unless said)
  kAdd,         // two values of one shape, then `act` (none or relu)
  kConcat,      // along the channels
  kLinear,      // times a weight of out_c x features, plus a bias
  kLayerNorm,
  kGelu,
  kAttention,  // value, query and key projections of the input, `heads` heads, `mask`
  kAct,        // `act` of one value on its own
  kInput,      // a further graph input: the extents of the value it names, `out_c` channels
};

// How an upsampling places its samples.
enum class Resample { kNearest, kBilinear, kBilinearHalfPixel, kBilinearAlignCorners };

enum class Act { kNone, kReLU, kReLU6, kSiLU, kHardSwish, kLeakyReLU, kSigmoid, kGelu };

struct Node {
  Op op = Op::kConv;
  // Value 0 is the input, value i + 1 the output of node i.
  std::vector<int> in;
  std::int32_t out_c = 0;
  std::int32_t k = 1;
  std::int32_t stride = 1;
  std::int32_t pad = 0;
  std::int32_t dilation = 1;
  std::int32_t groups = 1;
  std::int32_t heads = 1;
  bool mask = false;
  Act act = Act::kNone;
  // A convolution's or pool's kernel width and stride across when they differ from `k` and
  // `stride` (0: the same).
  std::int32_t kw = 0;
  std::int32_t sw = 0;
  // Bottom, left and right padding when they differ from `pad` (-1: the same); of a transposed
  // convolution, the rows and columns cut off its output (its output padding taken off `pad`).
  std::int32_t pb = -1;
  std::int32_t pl = -1;
  std::int32_t pr = -1;
  // Of a pool: a last window that starts inside the image and runs over its end (ceil mode)
  // gives one more output row or column.
  bool ceil = false;
  // An upsampling's factor and sampling.
  std::int32_t factor = 2;
  Resample resample = Resample::kNearest;
  // Weights as training leaves them rather than alike in every channel: a convolution's folded
  // batch norm scales each output channel far above or below one (now and then one channel many
  // times the others), with a bias far from zero that for some channels lies so far below zero
  // that a ReLU lets almost nothing through; a linear has a few outlier features; a LayerNorm
  // large and tiny gains; an attention such projections.
  bool trained = false;

  std::int32_t KernelW() const { return kw > 0 ? kw : k; }
  std::int32_t StrideW() const { return sw > 0 ? sw : stride; }
  std::int32_t PadB() const { return pb >= 0 ? pb : pad; }
  std::int32_t PadL() const { return pl >= 0 ? pl : pad; }
  std::int32_t PadR() const { return pr >= 0 ? pr : pad; }
};

struct NetRecipe {
  Family family = Family::kCnn;
  std::uint32_t seed = 1;
  // NCHW for the convolutional family, [batch, tokens, features] for transformers.
  std::vector<std::int32_t> input;
  std::vector<Node> nodes;
  // Values handed back, in order.
  std::vector<int> outputs;
  // The compiler configuration the roads compile with, as YAML keys and their values
  // ("scheduler_config.mode" for an entry of the nested map), in order. Empty: tiles of at most
  // 64 x 64 and the Fast search, with every other option at its default.
  std::vector<std::pair<std::string, std::string>> settings;
};

// The text form: one item a line, `#` lines are comments.
std::string ToText(const NetRecipe& recipe);
// Throws std::invalid_argument naming the line on text that is not a network.
NetRecipe FromText(const std::string& text);

// The extents of every value; throws std::invalid_argument naming the node when a node does
// not fit the values it reads (the shrinker's candidates are checked so).
std::vector<std::vector<std::int32_t>> Shapes(const NetRecipe& recipe);

// The float32 host module, function "net".
ir::Module Build(const NetRecipe& recipe);

// Whether the layers of `op` have weights that can be as training leaves them.
bool HasWeights(Op op);

// Whether the int8 roads take the network: a convolutional network without the activations
// only the bf16 roads have.
bool RunsOnInt8(const NetRecipe& recipe);

// Multiply-accumulates of one inference, for the generator's size budget.
double Macs(const NetRecipe& recipe);

// "7 nodes, input 1x16x33x33, largest 1x64x33x33": how a reproducer is summarised.
std::string Summary(const NetRecipe& recipe);

}  // namespace nyra::netgen
