// Text form, shape rules and float32 module of a generated network.
#include "generated/net_recipe.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "ir/nodes.h"

namespace nyra::netgen {
namespace {

using Extents = std::vector<std::int32_t>;

// Read in both directions: NameOf turns the op into its word for ToText, and FromText matches the
// first word of a line against the names. An operator without a row here is written as "?" and
// can't be read back.
struct OpName {
  Op op;
  const char* name;
};
constexpr OpName kOps[] = {
    {Op::kConv, "conv"},        {Op::kTransConv, "tconv"},     {Op::kMaxPool, "maxpool"},
    {Op::kGlobalPool, "gpool"}, {Op::kUpsample, "upsample"},   {Op::kAdd, "add"},
    {Op::kConcat, "concat"},    {Op::kLinear, "linear"},       {Op::kLayerNorm, "layernorm"},
    {Op::kGelu, "gelu"},        {Op::kAttention, "attention"}, {Op::kAct, "act"},
    {Op::kInput, "var"},
};

struct ResampleName {
  Resample resample;
  const char* name;
};
// These words belong to the text form only. Layer picks the method and coordinate strings of the
// graph operator separately, so renaming one here changes stored recipes but not the built module.
constexpr ResampleName kResamples[] = {
    {Resample::kNearest, "nearest"},
    {Resample::kBilinear, "bilinear"},
    {Resample::kBilinearHalfPixel, "bilinear_half_pixel"},
    {Resample::kBilinearAlignCorners, "bilinear_align_corners"},
};

struct ActName {
  Act act;
  const char* name;
};
// "gelu" is also the name of an operator in kOps. The two don't clash, as FromText looks up the
// first word of a line in kOps and the value of act= in this table.
constexpr ActName kActs[] = {
    {Act::kNone, "none"},       {Act::kReLU, "relu"},        {Act::kReLU6, "relu6"},
    {Act::kSiLU, "silu"},       {Act::kHardSwish, "hswish"}, {Act::kLeakyReLU, "leaky"},
    {Act::kSigmoid, "sigmoid"}, {Act::kGelu, "gelu"},
};

const char* NameOf(Op op) {
  for (const OpName& o : kOps) {
    if (o.op == op) return o.name;
  }
  return "?";
}
const char* NameOf(Resample resample) {
  for (const ResampleName& r : kResamples) {
    if (r.resample == resample) return r.name;
  }
  return "?";
}
const char* NameOf(Act act) {
  for (const ActName& a : kActs) {
    if (a.act == act) return a.name;
  }
  return "?";
}

// An empty list gives an empty string, so a node without operands is written as "in=", which
// ParseList reads back as an empty list.
std::string Join(const std::vector<int>& values, char sep) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += sep;
    text += std::to_string(values[i]);
  }
  return text;
}

std::string ExtentsText(const Extents& e) {
  std::string text;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (i > 0) text += 'x';
    text += std::to_string(e[i]);
  }
  return text;
}

std::int64_t Elements(const Extents& e) {
  std::int64_t n = 1;
  for (std::int32_t x : e) n *= x;
  return n;
}

// Looks at the four sides as the accessors resolve them, the same values that PaddingOf later
// hands to the graph.
bool NonNegativePads(const Node& n) {
  return n.pad >= 0 && n.PadB() >= 0 && n.PadL() >= 0 && n.PadR() >= 0;
}

// Never returns, which lets NodeShape end in a call to it without a return value. The number is
// the index in recipe.nodes, one less than the index of that node's value: node 3 produces value
// 4.
[[noreturn]] void Invalid(std::size_t node, const std::string& why) {
  throw std::invalid_argument("node " + std::to_string(node) + ": " + why);
}

// The output extents of node `i`, from the extents of the values before it.
Extents NodeShape(const NetRecipe& recipe, std::size_t i, const std::vector<Extents>& values) {
  // `values` holds the network input at 0 and the result of node j at j + 1, so it has i + 1
  // entries when node i is examined.
  const Node& n = recipe.nodes[i];
  if (n.in.empty()) Invalid(i, "reads nothing");
  for (int v : n.in) {
    // This bound is what keeps the network free of cycles: node 2 may read values 0 to 2, while 3
    // would be its own result. It has to come before the first use of an operand as an index.
    if (v < 0 || static_cast<std::size_t>(v) >= values.size()) Invalid(i, "reads a later value");
  }
  const Extents& a = values[n.in[0]];
  const bool cnn_op = n.op == Op::kConv || n.op == Op::kTransConv || n.op == Op::kMaxPool ||
                      n.op == Op::kGlobalPool || n.op == Op::kUpsample || n.op == Op::kConcat;
  const bool matrix_op =
      n.op == Op::kLinear || n.op == Op::kLayerNorm || n.op == Op::kGelu || n.op == Op::kAttention;
  if (cnn_op && a.size() != 4) Invalid(i, "needs an image");
  if (matrix_op && a.size() != 3) Invalid(i, "needs a matrix");
  // Zero stands for any number of operands. Only concatenation has it, and its own case below asks
  // for at least two.
  const std::size_t want_inputs = n.op == Op::kAdd ? 2 : n.op == Op::kConcat ? 0 : 1;
  if (want_inputs != 0 && n.in.size() != want_inputs) Invalid(i, "wrong operand count");
  switch (n.op) {
    case Op::kConv: {
      if (n.k < 1 || n.stride < 1 || n.dilation < 1 || n.out_c < 1 || n.groups < 1 ||
          n.KernelW() < 1 || n.StrideW() < 1 || !NonNegativePads(n))
        Invalid(i, "bad convolution parameters");
      if (a[1] % n.groups != 0 || n.out_c % n.groups != 0) Invalid(i, "groups do not divide");
      // The rows a dilated kernel reaches over, gaps included: k = 3 with dilation 2 spans 2 * 2 +
      // 1 = 5.
      const std::int32_t span_h = n.dilation * (n.k - 1) + 1;
      const std::int32_t span_w = n.dilation * (n.KernelW() - 1) + 1;
      // Each side is held below the span by itself, so the first and the last window still touch
      // the image. Pooling and the transposed convolution limit the sum of two opposite sides
      // instead.
      if (std::max(n.pad, n.PadB()) > span_h - 1 || std::max(n.PadL(), n.PadR()) > span_w - 1)
        Invalid(i, "padding past the kernel");
      const std::int32_t rows = a[2] + n.pad + n.PadB(), cols = a[3] + n.PadL() + n.PadR();
      // Without this check a kernel too large could still yield an extent of one, since integer
      // division rounds toward zero: (4 - 5) / 2 + 1 is 1.
      if (rows < span_h || cols < span_w) Invalid(i, "kernel past the image");
      // The usual rounding down: 224 rows with padding 3 on both sides, k = 7 and stride 2 give
      // (230 - 7) / 2 + 1 = 112. Rows that don't fill a further stride are left unread.
      return {a[0], n.out_c, (rows - span_h) / n.stride + 1, (cols - span_w) / n.StrideW() + 1};
    }
    case Op::kTransConv: {
      // Only square kernels and strides are taken here, so a kw or sw that is set at all is
      // refused, even one equal to k or stride. Macs relies on this when it multiplies by k twice.
      if (n.k < 1 || n.stride < 1 || n.dilation < 1 || !NonNegativePads(n) || n.out_c < 1 ||
          n.groups < 1 || n.kw != 0 || n.sw != 0)
        Invalid(i, "bad transposed convolution parameters");
      if (a[1] % n.groups != 0 || n.out_c % n.groups != 0) Invalid(i, "groups do not divide");
      const std::int32_t span = n.dilation * (n.k - 1) + 1;
      // With the padding of two opposite sides at most span - 1, even an image of one row keeps an
      // output of at least one row.
      if (n.pad + n.PadB() > span - 1 || n.PadL() + n.PadR() > span - 1)
        Invalid(i, "padding past the kernel");
      // The convolution formula turned round: 4 rows with stride 2, k = 4 and padding 1 on both
      // sides give 3 * 2 - 1 - 1 + 4 = 8.
      const std::int32_t oh = (a[2] - 1) * n.stride - n.pad - n.PadB() + span;
      const std::int32_t ow = (a[3] - 1) * n.stride - n.PadL() - n.PadR() + span;
      return {a[0], n.out_c, oh, ow};
    }
    case Op::kMaxPool: {
      // Every window holds an element of the image.
      if (n.k < 1 || n.stride < 1 || n.KernelW() < 1 || n.StrideW() < 1 || !NonNegativePads(n) ||
          n.pad + n.PadB() > n.k - 1 || n.PadL() + n.PadR() > n.KernelW() - 1)
        Invalid(i, "bad pooling parameters");
      const std::int32_t rows = a[2] + n.pad + n.PadB(), cols = a[3] + n.PadL() + n.PadR();
      if (rows < n.k || cols < n.KernelW()) Invalid(i, "window past the image");
      if (!n.ceil)
        return {a[0], a[1], (rows - n.k) / n.stride + 1, (cols - n.KernelW()) / n.StrideW() + 1};
      // The last window starts inside the image (or its top or left padding).
      const std::int32_t oh = (rows - n.k + n.stride - 1) / n.stride + 1;
      // Adding stride - 1 before the division rounds up: 6 columns with a window of 3 and stride 2
      // give (3 + 1) / 2 + 1 = 3 windows, where rounding down gives 2. The third hangs over the
      // right edge.
      const std::int32_t ow = (cols - n.KernelW() + n.StrideW() - 1) / n.StrideW() + 1;
      // Rounding up can add a window that begins past the image. 3 rows with k = 2 and stride 3
      // give 2 windows, the second starting at row 3, so the recipe is refused rather than the
      // window dropped.
      if ((oh - 1) * n.stride >= a[2] + n.pad || (ow - 1) * n.StrideW() >= a[3] + n.PadL())
        Invalid(i, "a last window in the padding");
      return {a[0], a[1], oh, ow};
    }
    case Op::kGlobalPool:
      return {a[0], a[1], 1, 1};
    case Op::kUpsample:
      if (n.factor < 2) Invalid(i, "upsampling by less than two");
      return {a[0], a[1], a[2] * n.factor, a[3] * n.factor};
    case Op::kAct:
      // Activation returns its input unchanged for kNone, so a stand-alone activation without one
      // would add no operator and no tensor of its own name.
      if (n.act == Act::kNone) Invalid(i, "no activation");
      return a;
    // A further graph input computes nothing from its operand; it only borrows the extents, with
    // the channels or features replaced. That keeps it fit to be joined with values of the same
    // size later on.
    case Op::kInput: {
      if (n.out_c < 1) Invalid(i, "no channels");
      Extents out = a;
      // Channels are axis 1 of an image and features the last axis of a matrix: 1x16x32x32 with
      // c=4 becomes 1x4x32x32, and 1x10x64 becomes 1x10x4.
      out[a.size() == 4 ? 1 : a.size() - 1] = n.out_c;
      return out;
    }
    case Op::kAdd:
      // Both operands need exactly the same extents; nothing is broadcast.
      if (values[n.in[1]] != a) Invalid(i, "adds values of two shapes");
      return a;
    case Op::kConcat: {
      if (n.in.size() < 2) Invalid(i, "concatenates one value");
      Extents out = a;
      // Starts from zero because the loop adds the channels of every operand, the first included:
      // 8, 8 and 16 channels give 32. The same value may appear more than once.
      out[1] = 0;
      for (int v : n.in) {
        const Extents& b = values[v];
        if (b.size() != 4 || b[0] != a[0] || b[2] != a[2] || b[3] != a[3])
          Invalid(i, "concatenates values of other extents");
        out[1] += b[1];
      }
      return out;
    }
    case Op::kLinear:
      if (n.out_c < 1) Invalid(i, "no features");
      return {a[0], a[1], n.out_c};
    case Op::kLayerNorm:
    case Op::kGelu:
      return a;
    case Op::kAttention:
      // Each head gets an equal share of the features, which Layer computes as e / heads without
      // looking for a remainder.
      if (n.heads < 1 || a[2] % n.heads != 0) Invalid(i, "heads do not divide the features");
      return a;
  }
  Invalid(i, "unknown operator");
}

// The order is top, bottom, left, right, with `pad` itself as the top side.
ir::Padding PaddingOf(const Node& n) { return {n.pad, n.PadB(), n.PadL(), n.PadR()}; }

ir::Tensor F32(const std::string& id, Extents extents, const ir::Layout& layout) {
  return {ir::DataType::Float32, ir::Shape(std::move(extents), layout), id};
}

// Adds nodes of one network to a graph, each node's weights from its own seed.
class Builder {
 public:
  // Keeps references to both arguments, so they must outlive the builder. Its methods index
  // operands and extents without checks, so the recipe must have passed Shapes first.
  Builder(const NetRecipe& recipe, ir::Graph& graph) : recipe_(recipe), graph_(graph) {}

  // Describes a value that flows between layers and adds nothing to the graph. The family alone
  // decides the layout, so a network never mixes images and matrices.
  ir::Tensor Image(const std::string& id, const Extents& e) const {
    return F32(id, e, recipe_.family == Family::kCnn ? ir::layout::NCHW : ir::layout::NHW);
  }

  // Takes its draws from the caller's generator, so the order of calls within a node is part of
  // what fixes its weights.
  std::vector<float> Uniform(std::mt19937& rng, std::size_t count, float bound) const {
    std::uniform_real_distribution<float> d(-bound, bound);
    std::vector<float> values(count);
    for (float& v : values) v = d(rng);
    return values;
  }

  // Turns weights drawn alike in every row (`weights`, one row of each output channel or
  // feature after the other) and the `biases` into what training leaves: each row scaled by
  // 2^u for u in [lo, hi], one row in two networks' layers 16 times further, each bias a
  // random part of `spread` times its row's scale off zero, and with `dead` about one row in
  // eight shifted 2.5 times its scale below zero, where a ReLU after it passes almost nothing.
  static void AsTrained(std::uint32_t seed, float lo, float hi, float spread, bool dead,
                        std::vector<float>& weights, std::vector<float>& biases) {
    std::mt19937 t(seed);
    std::uniform_real_distribution<float> exponent(lo, hi), offset(-spread, spread);
    // One bias belongs to each row, so their count gives the number of rows, and the row length
    // follows from it. There must be at least one bias.
    const std::size_t rows = biases.size();
    const std::size_t per_row = weights.size() / rows;
    // The value `rows` matches no index in the loop and so means no outlier.
    const std::size_t outlier = t() % 2 == 0 ? t() % rows : rows;
    for (std::size_t r = 0; r < rows; ++r) {
      const float scale = std::exp2(exponent(t)) * (r == outlier ? 16.0f : 1.0f);
      for (std::size_t k = 0; k < per_row; ++k) weights[r * per_row + k] *= scale;
      // The bias moves with its row's scale to stay in proportion to the weights. With a scale of
      // 4 and a bias of 0.05, an offset of 1.5 gives 6.05, while a dead row gets -10. The extra
      // draw for dead rows is made only when `dead` is set.
      biases[r] = dead && t() % 8 == 0 ? -2.5f * scale : biases[r] + offset(t) * scale;
    }
  }

  // Appends the constant to the graph at once, so callers create it before the operator that reads
  // it, and the operators stay in the order of their use.
  ir::Tensor Constant(const std::string& id, Extents e, const ir::Layout& layout,
                      std::vector<float> values) {
    const ir::Tensor t = F32(id, std::move(e), layout);
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return t;
  }

  // Adds the operator for `act` with its result named `id`. For kNone it adds nothing and hands
  // back `in` under the name it already has, so Add and Conv must name that tensor themselves.
  ir::Tensor Activation(const std::string& id, const ir::Tensor& in, Act act) {
    const ir::Tensor out = Image(id, in.shape.shape);
    switch (act) {
      case Act::kNone:
        return in;
      case Act::kReLU:
        graph_.operators.emplace_back(ir::ReLU{in, out});
        return out;
      case Act::kReLU6:
        // There is no separate operator for it here: ReLU6 is a clamp to the range from 0 to 6.
        graph_.operators.emplace_back(ir::HardTanh{in, 0.0f, 6.0f, out});
        return out;
      case Act::kSiLU:
        graph_.operators.emplace_back(ir::SiLUFp{in, out});
        return out;
      case Act::kHardSwish:
        graph_.operators.emplace_back(ir::HSwishFp{in, out});
        return out;
      case Act::kLeakyReLU:
        graph_.operators.emplace_back(ir::LeakyReLUFp{in, 0.1, out});
        return out;
      case Act::kSigmoid:
        graph_.operators.emplace_back(ir::Sigmoid{in, out});
        return out;
      case Act::kGelu:
        graph_.operators.emplace_back(ir::GELU{in, out});
        return out;
    }
    return in;
  }

  // `in` times a weight of `out` x features plus a bias, named `id`.
  ir::Tensor Linear(std::mt19937& rng, const std::string& id, const ir::Tensor& in,
                    std::int32_t out, bool trained) {
    const std::int32_t e = in.shape.shape[2];
    // A uniform draw within ±b has variance b * b / 3, so this bound gives each weight variance 1
    // / e, and a sum over e inputs keeps about their variance. For 192 features the bound is
    // sqrt(3 / 192) = 0.125.
    std::vector<float> weights =
        Uniform(rng, static_cast<std::size_t>(out) * e, std::sqrt(3.0f / static_cast<float>(e)));
    std::vector<float> biases = Uniform(rng, static_cast<std::size_t>(out), 0.1f);
    // The seed for the reshaping is drawn after the weights and biases, so a trained layer starts
    // from the same draws as a plain one.
    if (trained) AsTrained(rng(), -3.0f, 1.0f, 1.0f, false, weights, biases);
    const ir::Tensor w = Constant(id + "_w", {out, e}, ir::layout::HW, std::move(weights));
    // The product gets a name of its own, as `id` is kept for the value after the bias, which is
    // the one later nodes read.
    const ir::Tensor product = Image(id + "_mm", {in.shape.shape[0], in.shape.shape[1], out});
    graph_.operators.emplace_back(ir::MatMul{in, w, product});
    const ir::Tensor b = Constant(id + "_b", {out}, ir::layout::W, std::move(biases));
    const ir::Tensor result = Image(id, product.shape.shape);
    graph_.operators.emplace_back(ir::BiasAdd{product, b, result});
    return result;
  }

  ir::Tensor Add(std::size_t i, const std::vector<ir::Tensor>& in, const Extents& shape) {
    const Node& n = recipe_.nodes[i];
    const std::string id = "n" + std::to_string(i);
    // The last tensor of a node is named "n" and its index whatever the activation, so the sum
    // takes the plain name only when no activation follows it.
    const ir::Tensor sum = Image(n.act == Act::kNone ? id : id + "_sum", shape);
    graph_.operators.emplace_back(ir::AddOp{in[0], in[1], sum});
    return Activation(id, sum, n.act);
  }

  ir::Tensor Conv(std::size_t i, const std::vector<ir::Tensor>& in, const Extents& shape) {
    const Node& n = recipe_.nodes[i];
    const std::string id = "n" + std::to_string(i);
    // The seed depends on the recipe and the index alone, so appending nodes leaves the weights of
    // earlier ones as they were, while inserting one shifts those after it. Recipe seed 3 and node
    // 2 give 23759; the unsigned product may wrap.
    std::mt19937 rng(recipe_.seed * 7919u + static_cast<unsigned>(i));
    const std::int32_t in_c = in[0].shape.shape[1];
    const bool transposed = n.op == Op::kTransConv;
    const std::int32_t per_group = in_c / n.groups;
    // The weights that feed one output channel. With groups, a channel sees only its group's
    // inputs: 32 channels in 2 groups under a 3x3 kernel give 16 * 9 = 144.
    const std::int32_t fan_in = per_group * n.k * n.KernelW();
    // An activation gets weights of twice the variance, to make up for what a ReLU cuts off. With
    // a fan-in of 144 the bound is about 0.204 with one and 0.144 without.
    const float gain = n.act == Act::kNone ? 3.0f : 6.0f;
    std::vector<float> weights = Uniform(rng, static_cast<std::size_t>(n.out_c) * fan_in,
                                         std::sqrt(gain / static_cast<float>(fan_in)));
    std::vector<float> biases = Uniform(rng, static_cast<std::size_t>(n.out_c), 0.1f);
    if (n.trained) AsTrained(rng(), -4.0f, 2.0f, 2.0f, true, weights, biases);
    // The output channel comes first for both kinds of convolution, which is what AsTrained needs
    // to scale one channel at a time.
    const ir::Tensor w = Constant(id + "_w", {n.out_c, per_group, n.k, n.KernelW()},
                                  ir::layout::OIHW, std::move(weights));
    const ir::Tensor conv = Image(id + "_conv", shape);
    const ir::Padding pad = PaddingOf(n);
    const ir::Strides strides{n.stride, n.StrideW()};
    const ir::Dilations dilations{n.dilation, n.dilation};
    if (transposed) {
      graph_.operators.emplace_back(
          ir::TransConv2d{dilations, pad, strides, n.groups, n.out_c, in[0], w, conv});
    } else {
      graph_.operators.emplace_back(
          ir::Conv2d{dilations, pad, strides, n.groups, n.out_c, in[0], w, conv});
    }
    const ir::Tensor b = Constant(id + "_b", {n.out_c}, ir::layout::C, std::move(biases));
    const ir::Tensor biased = Image(n.act == Act::kNone ? id : id + "_bias", shape);
    graph_.operators.emplace_back(ir::BiasAdd{conv, b, biased});
    return Activation(id, biased, n.act);
  }

  // Adds the operators of node i and returns the tensor that stands for its value. `in` holds the
  // operands in recipe order, and `shape` is the result that Shapes worked out, taken over without
  // being checked again.
  ir::Tensor Layer(std::size_t i, const std::vector<ir::Tensor>& in, const Extents& shape) {
    const Node& n = recipe_.nodes[i];
    const std::string id = "n" + std::to_string(i);
    // Seeded as in Conv, which makes its own generator. This one serves the matrix layers, and
    // each case starts at its first draw.
    std::mt19937 rng(recipe_.seed * 7919u + static_cast<unsigned>(i));
    switch (n.op) {
      case Op::kConv:
      case Op::kTransConv:
        return Conv(i, in, shape);
      case Op::kMaxPool: {
        const ir::Tensor out = Image(id, shape);
        // Rounding up isn't passed on as a flag: the operator gets the padding as written, and
        // only the extents of `out` show the further window.
        graph_.operators.emplace_back(
            ir::MaxPool2d{in[0], n.k, n.KernelW(), {n.stride, n.StrideW()}, PaddingOf(n), out});
        return out;
      }
      case Op::kAct:
        return Activation(id, in[0], n.act);
      case Op::kInput: {
        const ir::Tensor out = Image(id, shape);
        // Declares a new input of the graph. The operand lent only its extents, so no edge leads
        // from it to this node.
        graph_.operators.emplace_back(ir::Var{out});
        return out;
      }
      case Op::kGlobalPool: {
        const ir::Tensor out = Image(id, shape);
        graph_.operators.emplace_back(ir::AvgPooling2d{in[0], out});
        return out;
      }
      case Op::kUpsample: {
        const ir::Tensor out = Image(id, shape);
        // The factor appears only in the extents of `out` against those of the input. Both nearest
        // and plain bilinear sampling use the asymmetric coordinates.
        const char* method = n.resample == Resample::kNearest ? "nearest_neighbor" : "bilinear";
        const char* coord = n.resample == Resample::kBilinearHalfPixel      ? "half_pixel"
                            : n.resample == Resample::kBilinearAlignCorners ? "align_corners"
                                                                            : "asymmetric";
        graph_.operators.emplace_back(ir::UpsamplingFp{in[0], method, coord, out});
        return out;
      }
      case Op::kAdd:
        return Add(i, in, shape);
      case Op::kConcat: {
        const ir::Tensor out = Image(id, shape);
        graph_.operators.emplace_back(ir::Concatenate{in, 1, out});
        return out;
      }
      case Op::kLinear:
        return Linear(rng, id, in[0], n.out_c, n.trained);
      case Op::kLayerNorm: {
        const std::int32_t e = shape[2];
        std::vector<float> gain = Uniform(rng, static_cast<std::size_t>(e), 0.25f);
        // Centres the gains on one, between 0.75 and 1.25, so that an untrained normalisation
        // roughly keeps the scale.
        for (float& g : gain) g += 1.0f;
        std::vector<float> shift = Uniform(rng, static_cast<std::size_t>(e), 0.1f);
        // There are as many gains as shifts, so each row is a single gain and every feature gets a
        // scale of its own.
        if (n.trained) AsTrained(rng(), -4.0f, 2.0f, 1.0f, false, gain, shift);
        const ir::Tensor w = Constant(id + "_w", {e}, ir::layout::W, std::move(gain));
        const ir::Tensor b = Constant(id + "_b", {e}, ir::layout::W, std::move(shift));
        const ir::Tensor out = Image(id, shape);
        graph_.operators.emplace_back(ir::LayerNorm{in[0], w, b, true, out});
        return out;
      }
      case Op::kGelu: {
        const ir::Tensor out = Image(id, shape);
        graph_.operators.emplace_back(ir::GELU{in[0], out});
        return out;
      }
      case Op::kAttention: {
        const std::int32_t e = shape[2];
        ir::Attention a;
        // Values, queries and keys are three projections of the same operand, that is,
        // self-attention. They share one generator, so changing the order of these calls changes
        // the weights of all but an unchanged first one.
        a.input_value = Linear(rng, id + "_v", in[0], e, n.trained);
        a.input_query = Linear(rng, id + "_q", in[0], e, n.trained);
        a.input_key = Linear(rng, id + "_k", in[0], e, n.trained);
        // The features of one head: 768 features over 12 heads give 64. NodeShape has made sure
        // that nothing is left over.
        a.dim = e / n.heads;
        a.num_heads = n.heads;
        a.seq_length = shape[1];
        a.query_length = shape[1];
        a.has_mask = n.mask;
        a.output = Image(id, shape);
        graph_.operators.emplace_back(a);
        return a.output;
      }
    }
    return in[0];
  }

 private:
  const NetRecipe& recipe_;
  ir::Graph& graph_;
};

// Takes the text only if the whole of it is a number: "3x" stops after one character and is
// refused. A number outside the range of int ends in the same error.
int ParseInt(const std::string& text, int line) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // A failed conversion leaves `used` at 0, which would equal the size of an empty text, hence the
  // second test.
  if (used != text.size() || text.empty()) {
    throw std::invalid_argument("line " + std::to_string(line) + ": '" + text +
                                "' is not a number");
  }
  return value;
}

// An empty text gives an empty list and a trailing separator is ignored, but an empty item in
// between, as in "1,,2", is an error.
std::vector<int> ParseList(const std::string& text, char sep, int line) {
  std::vector<int> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) values.push_back(ParseInt(item, line));
  return values;
}

// The kernel width, stride across and padding amounts that differ from the square ones.
std::string OtherSides(const Node& n) {
  // Writes a side only where it differs: padding 1 all round but 2 on the right gives " pr=2", and
  // a square node adds nothing, which keeps its line short.
  std::string text;
  if (n.KernelW() != n.k) text += " kw=" + std::to_string(n.KernelW());
  if (n.StrideW() != n.stride) text += " sw=" + std::to_string(n.StrideW());
  if (n.PadB() != n.pad) text += " pb=" + std::to_string(n.PadB());
  if (n.PadL() != n.pad) text += " pl=" + std::to_string(n.PadL());
  if (n.PadR() != n.pad) text += " pr=" + std::to_string(n.PadR());
  return text;
}

}  // namespace

// Writes one item per line, nodes in order and each with the fields its operator uses. FromText
// reads this form, so a new field needs a place in both.
std::string ToText(const NetRecipe& recipe) {
  std::ostringstream o;
  o << "family " << (recipe.family == Family::kCnn ? "cnn" : "transformer") << "\n";
  o << "seed " << recipe.seed << "\n";
  o << "input " << Join(std::vector<int>(recipe.input.begin(), recipe.input.end()), ' ') << "\n";
  for (const Node& n : recipe.nodes) {
    o << NameOf(n.op) << " in=" << Join(n.in, ',');
    switch (n.op) {
      case Op::kConv:
        o << " c=" << n.out_c << " k=" << n.k << " s=" << n.stride << " p=" << n.pad
          << " d=" << n.dilation << " g=" << n.groups << " act=" << NameOf(n.act);
        o << OtherSides(n);
        break;
      case Op::kTransConv:
        o << " c=" << n.out_c << " k=" << n.k << " s=" << n.stride << " p=" << n.pad
          << " d=" << n.dilation;
        if (n.groups != 1) o << " g=" << n.groups;
        o << " act=" << NameOf(n.act) << OtherSides(n);
        break;
      case Op::kMaxPool:
        o << " k=" << n.k << " s=" << n.stride << " p=" << n.pad << OtherSides(n);
        if (n.ceil) o << " ceil=1";
        break;
      case Op::kUpsample:
        // A field left out here is read back as the default of Node, so the value skipped and that
        // default have to agree. The same holds for the groups above and the sampling mode below.
        if (n.factor != 2) o << " f=" << n.factor;
        if (n.resample != Resample::kNearest) o << " mode=" << NameOf(n.resample);
        break;
      case Op::kAct:
        o << " act=" << NameOf(n.act);
        break;
      case Op::kInput:
        o << " c=" << n.out_c;
        break;
      case Op::kAdd:
        o << " act=" << NameOf(n.act);
        break;
      case Op::kLinear:
        o << " c=" << n.out_c;
        break;
      case Op::kAttention:
        o << " heads=" << n.heads << " mask=" << (n.mask ? 1 : 0);
        break;
      case Op::kGlobalPool:
      case Op::kConcat:
      case Op::kLayerNorm:
      case Op::kGelu:
        break;
    }
    if (n.trained) o << " weights=trained";
    o << "\n";
  }
  o << "outputs " << Join(recipe.outputs, ' ') << "\n";
  if (!recipe.settings.empty()) {
    o << "settings";
    for (const auto& [key, value] : recipe.settings) o << ' ' << key << '=' << value;
    o << "\n";
  }
  return o.str();
}

// Reads the text line by line. A second family, seed, input or outputs line replaces the first,
// while settings lines add up. Only the order of the node lines matters, since operands and
// outputs refer to nodes by position.
NetRecipe FromText(const std::string& text) {
  NetRecipe recipe;
  std::istringstream in(text);
  std::string line_text;
  int line = 0;
  bool have_outputs = false;
  while (std::getline(in, line_text)) {
    ++line;
    if (line_text.empty() || line_text[0] == '#') continue;
    std::istringstream words(line_text);
    std::string head;
    words >> head;
    if (head == "family") {
      std::string f;
      words >> f;
      if (f != "cnn" && f != "transformer") {
        throw std::invalid_argument("line " + std::to_string(line) + ": unknown family '" + f +
                                    "'");
      }
      recipe.family = f == "cnn" ? Family::kCnn : Family::kTransformer;
      continue;
    }
    if (head == "settings") {
      std::string w;
      while (words >> w) {
        const std::size_t eq = w.find('=');
        // Refuses "=v", "word" and "key=", so both parts are non-empty. The split is at the first
        // '=', and the value may contain more of them; neither part is checked against known
        // settings.
        if (eq == 0 || eq == std::string::npos || eq + 1 == w.size()) {
          throw std::invalid_argument("line " + std::to_string(line) + ": setting '" + w +
                                      "' is not key=value");
        }
        recipe.settings.emplace_back(w.substr(0, eq), w.substr(eq + 1));
      }
      continue;
    }
    if (head == "seed" || head == "input" || head == "outputs") {
      std::vector<int> values;
      std::string w;
      while (words >> w) values.push_back(ParseInt(w, line));
      if (head == "seed" && values.size() == 1) {
        recipe.seed = static_cast<std::uint32_t>(values[0]);
      } else if (head == "input") {
        recipe.input.assign(values.begin(), values.end());
      } else if (head == "outputs") {
        recipe.outputs = values;
        have_outputs = true;
      } else {
        // Only a seed line with no number or several gets here, as the other two heads are taken
        // above with any count.
        throw std::invalid_argument("line " + std::to_string(line) + ": one seed expected");
      }
      continue;
    }
    Node n;
    bool known = false;
    for (const OpName& o : kOps) {
      if (head != o.name) continue;
      n.op = o.op;
      known = true;
    }
    if (!known) {
      throw std::invalid_argument("line " + std::to_string(line) + ": unknown item '" + head + "'");
    }
    std::string field;
    while (words >> field) {
      const std::size_t eq = field.find('=');
      if (eq == std::string::npos) {
        throw std::invalid_argument("line " + std::to_string(line) + ": '" + field +
                                    "' is not key=value");
      }
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "in") {
        n.in = ParseList(value, ',', line);
      } else if (key == "mode") {
        bool found = false;
        for (const ResampleName& r : kResamples) {
          if (value != r.name) continue;
          n.resample = r.resample;
          found = true;
        }
        if (!found) {
          throw std::invalid_argument("line " + std::to_string(line) + ": unknown sampling '" +
                                      value + "'");
        }
      } else if (key == "weights") {
        if (value != "trained") {
          throw std::invalid_argument("line " + std::to_string(line) + ": unknown weights '" +
                                      value + "'");
        }
        // The operator is known by now because it is the first word of the line, while the fields
        // after it may come in any order.
        if (!HasWeights(n.op)) {
          throw std::invalid_argument("line " + std::to_string(line) + ": a " + head +
                                      " has no weights");
        }
        n.trained = true;
      } else if (key == "act") {
        bool found = false;
        for (const ActName& a : kActs) {
          if (value != a.name) continue;
          n.act = a.act;
          found = true;
        }
        if (!found) {
          throw std::invalid_argument("line " + std::to_string(line) + ": unknown activation '" +
                                      value + "'");
        }
      } else {
        // The pointers lead into this line's `n`, so a number is stored straight into its field.
        // `mask` and `ceil` are handled apart because they are set from a comparison with zero.
        const std::map<std::string, std::int32_t*> ints = {
            {"c", &n.out_c},    {"k", &n.k},      {"s", &n.stride},    {"p", &n.pad},
            {"d", &n.dilation}, {"g", &n.groups}, {"heads", &n.heads}, {"kw", &n.kw},
            {"sw", &n.sw},      {"pb", &n.pb},    {"pl", &n.pl},       {"pr", &n.pr},
            {"f", &n.factor}};
        const auto it = ints.find(key);
        if (key == "mask") {
          n.mask = ParseInt(value, line) != 0;
        } else if (key == "ceil") {
          n.ceil = ParseInt(value, line) != 0;
        } else if (it != ints.end()) {
          *it->second = ParseInt(value, line);
        } else {
          throw std::invalid_argument("line " + std::to_string(line) + ": unknown key '" + key +
                                      "'");
        }
      }
    }
    recipe.nodes.push_back(n);
  }
  // The family and the seed may be missing and then keep the defaults of NetRecipe.
  if (recipe.input.empty() || !have_outputs) {
    throw std::invalid_argument("a network needs an input line and an outputs line");
  }
  // Called for its exceptions, not its result: a recipe that parses but doesn't fit together is
  // refused here, with the index of the node at fault.
  Shapes(recipe);
  return recipe;
}

// Works out the extents of all values and is the one check of a whole recipe. Build, Macs and
// Summary call it first and then index without further tests.
std::vector<Extents> Shapes(const NetRecipe& recipe) {
  const std::size_t rank = recipe.family == Family::kCnn ? 4 : 3;
  if (recipe.input.size() != rank) throw std::invalid_argument("input of the wrong rank");
  for (std::int32_t e : recipe.input) {
    if (e < 1) throw std::invalid_argument("input extent below one");
  }
  // The input is value 0 and node i gives value i + 1, the numbering that operands and outputs
  // use.
  std::vector<Extents> values{recipe.input};
  for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
    values.push_back(NodeShape(recipe, i, values));
    for (std::int32_t e : values.back()) {
      if (e < 1) Invalid(i, "an extent below one");
    }
  }
  if (recipe.outputs.empty()) throw std::invalid_argument("no outputs");
  for (int o : recipe.outputs) {
    // Value 0, the network's own input, can't be an output.
    if (o < 1 || static_cast<std::size_t>(o) >= values.size()) {
      throw std::invalid_argument("output " + std::to_string(o) + " is not a node's value");
    }
    if (recipe.nodes[static_cast<std::size_t>(o) - 1].op == Op::kInput) {
      throw std::invalid_argument("output " + std::to_string(o) + " is a graph input");
    }
  }
  return values;
}

// Turns a recipe into a module with the single function "net": the input first, then each node's
// operators in recipe order, and the outputs last.
ir::Module Build(const NetRecipe& recipe) {
  const std::vector<Extents> shapes = Shapes(recipe);
  ir::Graph graph;
  Builder b(recipe, graph);
  // Grows in step with `shapes`, so the same index means the same value in both. Every operand is
  // there before it is read, as nodes read only earlier values.
  std::vector<ir::Tensor> values{b.Image("x", recipe.input)};
  graph.operators.emplace_back(ir::Var{values[0]});
  for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
    std::vector<ir::Tensor> in;
    for (int v : recipe.nodes[i].in) in.push_back(values[v]);
    values.push_back(b.Layer(i, in, shapes[i + 1]));
  }
  std::vector<ir::Tensor> outputs;
  for (int o : recipe.outputs) outputs.push_back(values[o]);
  graph.operators.emplace_back(ir::OutputNode{outputs});
  ir::Module mod;
  mod.functions["net"] = graph;
  return mod;
}

// The operators whose `trained` flag Layer and Conv read. FromText refuses weights=trained on the
// others, so the two have to be kept in step.
bool HasWeights(Op op) {
  return op == Op::kConv || op == Op::kTransConv || op == Op::kLinear || op == Op::kLayerNorm ||
         op == Op::kAttention;
}

// True for a CNN in which no node has a sigmoid or GELU activation, whether as a layer of its own
// or behind another one.
bool RunsOnInt8(const NetRecipe& recipe) {
  if (recipe.family != Family::kCnn) return false;
  return std::none_of(recipe.nodes.begin(), recipe.nodes.end(),
                      [](const Node& n) { return n.act == Act::kSigmoid || n.act == Act::kGelu; });
}

// Adds up in floating point, since the products of a large network can pass the integer range. It
// throws for a recipe that Shapes refuses.
double Macs(const NetRecipe& recipe) {
  const std::vector<Extents> shapes = Shapes(recipe);
  double macs = 0;
  for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
    const Node& n = recipe.nodes[i];
    const Extents& a = shapes[n.in[0]];
    const double out = static_cast<double>(Elements(shapes[i + 1]));
    switch (n.op) {
      case Op::kConv:
        // Each output element costs one kernel over its group's channels: 16x32x32 outputs from 3
        // channels under a 3x3 kernel take 16384 * 3 * 9 = 442368.
        macs += out * (a[1] / n.groups) * n.k * n.KernelW();
        break;
      case Op::kTransConv:
        // Counted from the input side, as each input element is spread over a whole kernel for
        // every output channel of its group.
        macs += static_cast<double>(Elements(a)) * (n.out_c / n.groups) * n.k * n.k;
        break;
      case Op::kLinear:
        macs += out * a[2];
        break;
      case Op::kAttention:
        // Three projections, then the scores and the weighted sum, each quadratic in the length.
        // For 1x197x768 that is about 3.5e8 + 0.6e8 = 4.1e8. The number of heads cancels out.
        macs += 3.0 * out * a[2] + 2.0 * a[0] * a[1] * static_cast<double>(a[1]) * a[2];
        break;
      default:
        // Layers without a matrix or kernel product still count, with one operation for each
        // element of their first operand.
        macs += static_cast<double>(Elements(a));
        break;
    }
  }
  return macs;
}

std::string Summary(const NetRecipe& recipe) {
  const std::vector<Extents> shapes = Shapes(recipe);
  std::size_t largest = 0;
  for (std::size_t v = 1; v < shapes.size(); ++v) {
    // The search starts at the network input, and a tie keeps the earlier value.
    if (Elements(shapes[v]) > Elements(shapes[largest])) largest = v;
  }
  return std::to_string(recipe.nodes.size()) + " node" + (recipe.nodes.size() == 1 ? "" : "s") +
         ", input " + ExtentsText(recipe.input) + ", largest " + ExtentsText(shapes[largest]);
}

}  // namespace nyra::netgen
