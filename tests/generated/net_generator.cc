// Draws networks: first the family, batch and input, then layers that read the newest value or,
// now and then, an older one (skips, residual sums, concatenations), each size picked from the
// values at and around the limits where the tiler and the units change how they cut the work.
#include "generated/net_generator.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>

namespace nyra::netgen {
namespace {

using Extents = std::vector<std::int32_t>;

// Channel counts below, at and above the units' channel widths (16, 32, 64) and their
// multiples.
constexpr std::int32_t kChannels[] = {1,  2,  3,  4,  5,  7,  8,  12, 15,  16,  17,  24,
                                      31, 32, 33, 48, 63, 64, 65, 96, 127, 128, 129, 192};
constexpr std::int32_t kWideChannels[] = {255, 256, 257, 320, 512};
// Image sides: small and odd, prime, around the 64 x 64 tile and its multiples.
constexpr std::int32_t kSides[] = {1,  2,  3,  4,  5,  7,  8,  9,  11, 13, 16, 17, 19,
                                   23, 24, 29, 31, 32, 33, 37, 41, 48, 63, 64, 65, 67};
constexpr std::int32_t kLargeSides[] = {96, 97, 113, 127, 128, 129, 150, 191, 224, 255, 257, 300};
// Tokens on and off multiples of 64, and past 512 rows.
constexpr std::int32_t kTokens[] = {1,  2,   3,   7,   8,   16,  31,  63,  64,  65,
                                    96, 127, 128, 129, 197, 256, 257, 511, 513, 577};
constexpr std::int32_t kFeatures[] = {8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 768};
// Linear widths, past 2048 columns among them.
constexpr std::int32_t kWidths[] = {1,   2,   16,   17,   64,   100,  128,  256,
                                    257, 512, 1000, 1024, 2047, 2048, 2049, 3072};

class Draw {
 public:
  explicit Draw(std::uint64_t seed, bool on = true)
      : rng_(static_cast<std::mt19937::result_type>(seed)), on_(on) {}

  int Below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // Never, on a stream that is off.
  bool Chance(int percent) { return on_ && Below(100) < percent; }
  template <typename T, std::size_t N>
  T From(const T (&values)[N]) {
    return values[Below(static_cast<int>(N))];
  }
  std::uint32_t Word() { return rng_(); }

 private:
  std::mt19937 rng_;
  bool on_;
};

Act DrawConvAct(Draw& d, bool bf16_acts) {
  constexpr Act kInt8[] = {Act::kNone, Act::kReLU,      Act::kReLU,     Act::kReLU6,
                           Act::kSiLU, Act::kHardSwish, Act::kLeakyReLU};
  if (bf16_acts && d.Chance(25)) return d.Chance(50) ? Act::kSigmoid : Act::kGelu;
  return d.From(kInt8);
}

// A value of `values` for a layer to read: mostly the newest, sometimes an older one.
int PickValue(Draw& d, std::size_t count) {
  if (count == 1 || d.Chance(65)) return static_cast<int>(count - 1);
  return d.Below(static_cast<int>(count));
}

// The values of the same extents as `v` but channels (or of the same extents, `same`).
std::vector<int> Partners(const std::vector<Extents>& values, int v, bool same) {
  std::vector<int> partners;
  for (std::size_t u = 0; u < values.size(); ++u) {
    if (static_cast<int>(u) == v) continue;
    const Extents& a = values[v];
    const Extents& b = values[u];
    if (same ? a == b : (b[0] == a[0] && b[2] == a[2] && b[3] == a[3])) {
      partners.push_back(static_cast<int>(u));
    }
  }
  return partners;
}

// The other sides of a drawn convolution (`pool` false, dilated by `dilation`) or pool, from the
// stream `x` of the later kinds (so the first stream keeps its draws): now and then a kernel or
// stride of another width, or other padding at the bottom and the right.
void DrawOtherSides(Draw& x, Node& n, std::int32_t dilation, bool pool) {
  if (x.Chance(6)) {
    constexpr std::int32_t kWidths[] = {1, 2, 3, 5, 7};
    n.kw = pool ? 1 + x.Below(3) : x.From(kWidths);
  }
  if (x.Chance(5)) n.sw = n.stride == 1 ? 2 : 1;
  const std::int32_t span_h = dilation * (n.k - 1) + 1;
  const std::int32_t span_w = dilation * (n.KernelW() - 1) + 1;
  // Padding on each side below the span; a pool's two sides together below its window.
  std::int32_t bottom = n.pad;
  std::int32_t left = pool ? std::min(n.pad, (span_w - 1) / 2) : std::min(n.pad, span_w - 1);
  std::int32_t right = left;
  if (x.Chance(6)) {
    bottom = x.Below(pool ? span_h - n.pad : span_h);
    right = x.Below(pool ? span_w - left : span_w);
  }
  n.pb = bottom == n.pad ? -1 : bottom;
  n.pl = left == n.pad ? -1 : left;
  n.pr = right == n.PadL() && n.pl < 0 ? -1 : right;
  if (n.kw == n.k) n.kw = 0;
  if (n.sw == n.stride) n.sw = 0;
}

Node DrawCnnNode(Draw& d, Draw& x, const std::vector<Extents>& values, bool bf16_acts) {
  const int v = PickValue(d, values.size());
  const Extents& a = values[v];
  Node n;
  n.in = {v};
  const int roll = d.Below(100);
  const std::int32_t side = std::min(a[2], a[3]);
  if (roll < 45) {
    n.op = Op::kConv;
    n.out_c = d.Chance(8) ? d.From(kWideChannels) : d.From(kChannels);
    constexpr std::int32_t kKernels[] = {1, 1, 3, 3, 3, 5, 7};
    n.k = d.From(kKernels);
    constexpr std::int32_t kStrides[] = {1, 1, 1, 2, 2, 3};
    n.stride = d.From(kStrides);
    n.dilation = n.k > 1 && d.Chance(20) ? 2 + d.Below(2) : 1;
    const std::int32_t span = n.dilation * (n.k - 1) + 1;
    n.pad = d.Chance(80) ? span / 2 : d.Below(span);
    if (d.Chance(15)) {
      n.groups = a[1];
      n.out_c = a[1];
    } else if (d.Chance(10)) {
      for (std::int32_t g : {4, 2, 3}) {
        if (a[1] % g == 0 && a[1] > g) {
          n.groups = g;
          n.out_c = std::max(g, n.out_c / g * g);
          break;
        }
      }
    }
    n.act = DrawConvAct(d, bf16_acts);
    DrawOtherSides(x, n, n.dilation, false);
    return n;
  }
  if (roll < 52) {
    n.op = Op::kTransConv;
    n.out_c = d.From(kChannels);
    n.stride = d.Chance(75) ? 2 : 1 + d.Below(3);
    n.k = d.Chance(50) ? 2 * n.stride : 1 + 2 * d.Below(2);
    n.dilation = n.k > 1 && d.Chance(15) ? 2 : 1;
    n.pad = (n.dilation * (n.k - 1)) / 2 > 0 && d.Chance(50) ? 1 : 0;
    n.act = DrawConvAct(d, bf16_acts);
    return n;
  }
  if (roll < 60 && side >= 2) {
    n.op = Op::kMaxPool;
    n.k = 2 + d.Below(2);
    n.stride = d.Chance(70) ? n.k : 1;
    n.pad = n.k == 3 && d.Chance(50) ? 1 : 0;
    DrawOtherSides(x, n, 1, true);
    return n;
  }
  if (roll < 64) {
    n.op = Op::kGlobalPool;
    return n;
  }
  if (roll < 72) {
    n.op = Op::kUpsample;
    if (x.Chance(10)) n.factor = 3;
    if (x.Chance(20)) {
      constexpr Resample kBilinear[] = {Resample::kBilinear, Resample::kBilinearHalfPixel,
                                        Resample::kBilinearAlignCorners};
      n.resample = x.From(kBilinear);
    }
    return n;
  }
  if (roll < 86) {
    const std::vector<int> partners = Partners(values, v, true);
    if (!partners.empty()) {
      n.op = Op::kAdd;
      n.in.push_back(partners[d.Below(static_cast<int>(partners.size()))]);
      if (d.Chance(50)) std::swap(n.in[0], n.in[1]);
      n.act = d.Chance(50) ? Act::kReLU : Act::kNone;
      return n;
    }
  }
  const std::vector<int> partners = Partners(values, v, false);
  if (!partners.empty()) {
    n.op = Op::kConcat;
    const int more = 1 + (d.Chance(25) ? 1 : 0);
    for (int i = 0; i < more; ++i)
      n.in.push_back(partners[d.Below(static_cast<int>(partners.size()))]);
    if (d.Chance(50)) std::swap(n.in[0], n.in[1]);
    return n;
  }
  // Nothing to sum or join with: a convolution whose output a later layer may meet again.
  n.op = Op::kConv;
  n.out_c = d.From(kChannels);
  n.k = 3;
  n.pad = 1;
  n.act = d.Chance(50) ? Act::kReLU : Act::kNone;
  return n;
}

Node DrawTransformerNode(Draw& d, const std::vector<Extents>& values) {
  const int v = PickValue(d, values.size());
  const Extents& a = values[v];
  Node n;
  n.in = {v};
  const int roll = d.Below(100);
  if (roll < 35) {
    n.op = Op::kLinear;
    n.out_c = d.Chance(40) ? values[0][2] : d.From(kWidths);
    return n;
  }
  if (roll < 50) {
    n.op = Op::kLayerNorm;
    return n;
  }
  if (roll < 60) {
    n.op = Op::kGelu;
    return n;
  }
  if (roll < 78) {
    std::vector<std::int32_t> heads;
    for (std::int32_t h : {1, 2, 3, 4, 6, 8, 12}) {
      if (a[2] % h == 0 && a[2] / h >= 4) heads.push_back(h);
    }
    if (!heads.empty()) {
      n.op = Op::kAttention;
      n.heads = heads[d.Below(static_cast<int>(heads.size()))];
      n.mask = d.Chance(50);
      return n;
    }
  }
  const std::vector<int> partners = [&] {
    std::vector<int> p;
    for (std::size_t u = 0; u < values.size(); ++u) {
      if (static_cast<int>(u) != v && values[u] == a) p.push_back(static_cast<int>(u));
    }
    return p;
  }();
  if (!partners.empty()) {
    n.op = Op::kAdd;
    n.in.push_back(partners[d.Below(static_cast<int>(partners.size()))]);
    if (d.Chance(50)) std::swap(n.in[0], n.in[1]);
    return n;
  }
  n.op = Op::kLinear;
  n.out_c = a[2];
  return n;
}

// A feature pyramid's top-down merge, when some value `fine` has twice the sides of a coarser
// one: the coarse value upsampled by two joins a 1 x 1 convolution of the fine one to its
// channels, summed or concatenated. Empty when no two values are so.
std::vector<Node> DrawPyramidMerge(Draw& x, const std::vector<Extents>& values) {
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t c = 0; c < values.size(); ++c) {
    for (std::size_t f = 0; f < values.size(); ++f) {
      const Extents& coarse = values[c];
      const Extents& fine = values[f];
      if (fine[0] == coarse[0] && fine[2] == 2 * coarse[2] && fine[3] == 2 * coarse[3]) {
        pairs.emplace_back(static_cast<int>(c), static_cast<int>(f));
      }
    }
  }
  if (pairs.empty()) return {};
  const auto [coarse, fine] = pairs[x.Below(static_cast<int>(pairs.size()))];
  const int var = static_cast<int>(values.size());
  Node lateral;
  lateral.in = {fine};
  lateral.out_c = values[coarse][1];
  Node up;
  up.op = Op::kUpsample;
  up.in = {coarse};
  Node join;
  join.op = x.Chance(30) ? Op::kConcat : Op::kAdd;
  join.in = {var, var + 1};
  if (x.Chance(50)) std::swap(join.in[0], join.in[1]);
  return {lateral, up, join};
}

// A feature pyramid over three scales on a value `v` whose sides divide by four: two
// convolutions of stride two down from it, then the top-down path, each coarser level upsampled
// by two (nearest or bilinear) and summed with, or concatenated to, a 1 x 1 convolution of the
// finer one, each merge now and then smoothed by a 3 x 3 convolution. The coarser levels, which
// the finer ones read, go into `levels` to be handed back too.
std::vector<Node> DrawThreeScalePyramid(Draw& x, const std::vector<Extents>& values, int v,
                                        std::vector<int>& levels) {
  const int base = static_cast<int>(values.size());
  const std::int32_t width = values[v][1];
  std::vector<Node> nodes;
  const auto add = [&](Node n) {
    nodes.push_back(std::move(n));
    return base + static_cast<int>(nodes.size()) - 1;
  };
  const auto conv = [](int in, std::int32_t c, std::int32_t k, std::int32_t stride) {
    Node n;
    n.in = {in};
    n.out_c = c;
    n.k = k;
    n.stride = stride;
    n.pad = k == 3 ? 1 : 0;
    n.act = Act::kReLU;
    return n;
  };
  // A 2 x 2 window of stride two halves an even side exactly, so that twice the coarser side
  // is the finer one.
  const int c1 = add(conv(v, x.From(kChannels), 2, 2));
  const int c2 = add(conv(c1, x.From(kChannels), 2, 2));
  const std::int32_t lateral_c = x.Chance(30) ? width : x.From(kChannels);
  Node top = conv(c2, lateral_c, 1, 1);
  top.act = Act::kNone;
  int coarse = add(top);
  levels.push_back(coarse);
  const bool bilinear = x.Chance(30);
  for (int fine : {c1, v}) {
    Node lateral = conv(fine, lateral_c, 1, 1);
    lateral.act = Act::kNone;
    const int side = add(lateral);
    Node up;
    up.op = Op::kUpsample;
    up.in = {coarse};
    if (bilinear) up.resample = Resample::kBilinear;
    const int upsampled = add(up);
    Node join;
    join.in = {side, upsampled};
    if (x.Chance(50)) std::swap(join.in[0], join.in[1]);
    if (x.Chance(25)) {
      join.op = Op::kConcat;
    } else {
      join.op = Op::kAdd;
      join.act = x.Chance(30) ? Act::kReLU : Act::kNone;
    }
    coarse = add(join);
    if (join.op == Op::kConcat && x.Chance(50)) levels.push_back(coarse);
    // A concatenation doubles the channels; the next level's sum needs them back at the
    // lateral width.
    if (join.op == Op::kConcat || x.Chance(40)) coarse = add(conv(coarse, lateral_c, 3, 1));
    if (fine != v) levels.push_back(coarse);
  }
  return nodes;
}

// Shapes met rarely by chance, on value `v`: a strided depthwise convolution after the
// concatenation of `v` and a dilated convolution of it (a halo beside it), or a transposed
// convolution bringing a pooled `v` back to its sides beside a 3 x 3 convolution of it, summed
// or concatenated.
std::vector<Node> DrawBesideAHalo(Draw& x, const std::vector<Extents>& values, int v) {
  const int base = static_cast<int>(values.size());
  const Extents& a = values[v];
  Node halo;
  halo.in = {v};
  halo.out_c = x.From(kChannels);
  halo.k = 3;
  if (x.Chance(60)) {
    halo.dilation = 2 + x.Below(2);
    halo.pad = halo.dilation;
  } else {
    halo.pad = 1;
  }
  halo.act = Act::kReLU;
  if (x.Chance(50) || a[2] % 2 != 0 || a[3] % 2 != 0) {
    Node join;
    join.op = Op::kConcat;
    join.in = {v, base};
    if (x.Chance(50)) std::swap(join.in[0], join.in[1]);
    Node depthwise;
    depthwise.in = {base + 1};
    depthwise.out_c = a[1] + halo.out_c;
    depthwise.groups = depthwise.out_c;
    depthwise.k = 3;
    depthwise.stride = 2;
    depthwise.pad = 1;
    if (x.Chance(30)) depthwise.sw = 1;
    depthwise.act = x.Chance(50) ? Act::kReLU6 : Act::kNone;
    return {halo, join, depthwise};
  }
  Node pool;
  pool.op = Op::kMaxPool;
  pool.in = {v};
  pool.k = 2;
  pool.stride = 2;
  Node back;
  back.op = Op::kTransConv;
  back.in = {base + 1};
  back.out_c = halo.out_c;
  back.k = 2;
  back.stride = 2;
  back.act = x.Chance(50) ? Act::kReLU : Act::kNone;
  Node join;
  join.in = {base, base + 2};
  join.op = x.Chance(40) ? Op::kConcat : Op::kAdd;
  return {halo, pool, back, join};
}

// Tiny images: 1 x 1, 2 x 1, 1 x 2, 2 x 2, 3 x 1.
constexpr std::int32_t kTinySides[][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 1}};

// Layers of the kinds drawn from the later stream `x`, read by nothing yet: an activation on its
// own, or a further graph input of the extents of a value and the sum or concatenation of both
// (a graph input needs a reader).
std::vector<Node> DrawLaterKind(Draw& x, const NetRecipe& recipe,
                                const std::vector<Extents>& values, bool bf16_acts) {
  const int v = PickValue(x, values.size());
  const Extents& a = values[v];
  const bool cnn = recipe.family == Family::kCnn;
  const int roll = x.Below(100);
  if (roll < 40) {
    Node n;
    n.op = Op::kAct;
    n.in = {v};
    if (cnn) {
      // The quantizer takes a stand-alone ReLU6, SiLU or hard swish only on a convolution's
      // result.
      const bool on_conv =
          v > 0 &&
          (recipe.nodes[v - 1].op == Op::kConv || recipe.nodes[v - 1].op == Op::kTransConv) &&
          recipe.nodes[v - 1].act == Act::kNone;
      constexpr Act kActs[] = {Act::kReLU, Act::kLeakyReLU, Act::kReLU6, Act::kSiLU,
                               Act::kHardSwish};
      n.act = bf16_acts && x.Chance(40) ? Act::kSigmoid : kActs[x.Below(on_conv ? 5 : 2)];
    } else {
      constexpr Act kActs[] = {Act::kReLU, Act::kSiLU, Act::kSigmoid, Act::kGelu};
      n.act = x.From(kActs);
    }
    return {n};
  }
  Node input;
  input.op = Op::kInput;
  input.in = {v};
  input.out_c = cnn ? a[1] : a[2];
  Node join;
  const int var = static_cast<int>(values.size());
  join.in = {v, var};
  if (x.Chance(50)) std::swap(join.in[0], join.in[1]);
  if (cnn && x.Chance(35)) {
    join.op = Op::kConcat;
  } else {
    join.op = Op::kAdd;
    join.act = cnn && x.Chance(50) ? Act::kReLU : Act::kNone;
  }
  return {input, join};
}

// A layer users bring that the draws above give rarely or never, on value `v` of extents `a`: a
// transposed convolution of stride two to four with output padding (now and then depthwise or
// grouped), a convolution of any group
// count, a depthwise one with a channel multiplier, a pool that keeps a last window over the end
// of the image, or an upsampling by three or four; now and then a 3 x 3 convolution reads it
// (the layer's value is `next`).
std::vector<Node> DrawUsersLayer(Draw& u, const Extents& a, int v, int next, bool bf16_acts) {
  Node n;
  n.in = {v};
  const int roll = u.Below(100);
  if (roll < 30) {
    n.op = Op::kTransConv;
    n.out_c = u.From(kChannels);
    n.stride = 2 + u.Below(3);
    const std::int32_t kernels[] = {n.stride, 2 * n.stride, n.stride + 1, 3, 1};
    n.k = u.From(kernels);
    // The output padding, below the stride, is taken off the padding at the bottom and the
    // right, which must keep a row or column of the kernel's.
    std::int32_t extra = u.Below(n.stride);
    if (extra > n.k - 1) extra = 0;
    const std::int32_t most = (n.k - 1 + extra) / 2;
    n.pad = extra + u.Below(most - extra + 1);
    if (extra > 0) {
      n.pb = n.pad - extra;
      n.pr = u.Chance(80) ? n.pad - extra : -1;
    }
    // Now and then depthwise (upsampling each channel on its own) or in groups of two.
    if (u.Chance(25) && a[1] > 1) {
      n.groups = u.Chance(60) || a[1] % 2 != 0 ? a[1] : a[1] / 2;
      n.out_c = a[1];
    }
    n.act = DrawConvAct(u, bf16_acts);
  } else if (roll < 70) {
    n.op = Op::kConv;
    constexpr std::int32_t kKernels[] = {1, 3, 3, 5};
    n.k = u.From(kKernels);
    n.stride = u.Chance(70) ? 1 : 2;
    n.pad = n.k / 2;
    if (roll < 50) {
      // Any group count but one, each group of its own width.
      std::vector<std::int32_t> counts;
      for (std::int32_t g = 2; g <= a[1]; ++g) {
        if (a[1] % g == 0) counts.push_back(g);
      }
      n.groups = counts.empty() ? 1 : counts[u.Below(static_cast<int>(counts.size()))];
      const std::int32_t per = u.Chance(50) ? a[1] / n.groups : 1 + u.Below(4);
      n.out_c = n.groups * per;
    } else {
      constexpr std::int32_t kMultipliers[] = {2, 3, 4, 8};
      n.groups = a[1];
      n.out_c = a[1] * u.From(kMultipliers);
    }
    n.act = DrawConvAct(u, bf16_acts);
  } else if (roll < 85) {
    n.op = Op::kMaxPool;
    n.k = 2 + u.Below(2);
    n.stride = u.Chance(60) ? 2 : n.k;
    n.pad = n.k == 3 && u.Chance(40) ? 1 : 0;
    n.ceil = true;
  } else {
    n.op = Op::kUpsample;
    n.factor = 3 + u.Below(2);
    constexpr Resample kModes[] = {Resample::kNearest, Resample::kNearest, Resample::kBilinear,
                                   Resample::kBilinearHalfPixel, Resample::kBilinearAlignCorners};
    n.resample = u.From(kModes);
  }
  if (!u.Chance(35)) return {n};
  Node reader;
  reader.in = {next};
  reader.out_c = u.From(kChannels);
  reader.k = 3;
  reader.pad = 1;
  reader.act = Act::kReLU;
  return {n, reader};
}

// An encoder block on `batch` images, by default of a ViT-Base's sizes: 197 tokens (196 patches
// and the class token) of 768 features, a LayerNorm, 12 heads of attention and the residual sum,
// then either the end or the block's second half: a LayerNorm, a linear to 3072 features, GELU, a
// linear back to 768 and the second residual sum (either half alone now and then).
NetRecipe DrawEncoderBlock(Draw& x, std::int32_t batch, std::int32_t tokens = 197,
                           std::int32_t features = 768, std::int32_t heads = 12,
                           std::int32_t hidden = 3072) {
  NetRecipe block;
  block.family = Family::kTransformer;
  block.seed = x.Word() % 1000000u + 1u;
  block.input = {batch, tokens, features};
  const int roll = x.Below(100);
  const auto add = [&](Op op, std::vector<int> in, std::int32_t out_c = 0) {
    Node n;
    n.op = op;
    n.in = std::move(in);
    n.out_c = out_c;
    if (op == Op::kAttention) n.heads = heads;
    block.nodes.push_back(n);
    return static_cast<int>(block.nodes.size());
  };
  int v = 0;
  if (roll < 70) {
    const int norm = add(Op::kLayerNorm, {v});
    const int attention = add(Op::kAttention, {norm});
    v = add(Op::kAdd, {attention, v});
  }
  if (roll >= 50) {
    const int norm = add(Op::kLayerNorm, {v});
    const int wide = add(Op::kLinear, {norm}, hidden);
    const int gelu = add(Op::kGelu, {wide});
    const int back = add(Op::kLinear, {gelu}, features);
    v = add(Op::kAdd, {back, v});
  }
  block.outputs = {v};
  return block;
}

// An encoder block of other sizes, drawn on the stream `y` of its own within `budget`
// multiply-accumulates: tokens on and off multiples of 64 (a class token, patches of 14, 16 or 24
// per side and the class token), 1 to 16 heads of 32 to 128 features, a hidden layer of four
// times the features or past 2048 columns, on one to four images, now and then followed by a
// second attention half of heads of another width, trained now and then; none when four draws
// are all over the budget.
std::optional<NetRecipe> DrawOtherEncoderBlock(Draw& y, double budget) {
  constexpr std::int32_t kBlockTokens[] = {1, 2, 63, 65, 127, 197, 257, 577};
  constexpr std::int32_t kHeadWidths[] = {32, 48, 64, 96, 128};
  constexpr std::int32_t kHidden[] = {0, 0, 2049, 3072};
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::int32_t batch = 1 + y.Below(4);
    const std::int32_t tokens = y.From(kBlockTokens);
    const std::int32_t heads = 1 + y.Below(16);
    const std::int32_t features = heads * y.From(kHeadWidths);
    const std::int32_t hidden = y.From(kHidden);
    NetRecipe block =
        DrawEncoderBlock(y, batch, tokens, features, heads, hidden > 0 ? hidden : 4 * features);
    // Now and then a second attention half follows, of heads of another width.
    const std::int32_t second = features / y.From(kHeadWidths);
    if (y.Chance(30) && second >= 1 && second <= 16 && second != heads && features % second == 0) {
      const int v = block.outputs[0];
      Node norm;
      norm.op = Op::kLayerNorm;
      norm.in = {v};
      Node attention;
      attention.op = Op::kAttention;
      attention.in = {v + 1};
      attention.heads = second;
      Node sum;
      sum.op = Op::kAdd;
      sum.in = {v + 2, v};
      block.nodes.insert(block.nodes.end(), {norm, attention, sum});
      block.outputs = {v + 3};
    }
    if (y.Chance(30)) {
      for (Node& n : block.nodes) n.trained = HasWeights(n.op) && y.Chance(70);
    }
    if (Macs(block) <= budget) return block;
  }
  return std::nullopt;
}

NetRecipe DrawOnce(Draw& d, Draw& x, Draw& sides, Draw& y, Draw& wide, Draw& users,
                   const GeneratorLimits& limits) {
  NetRecipe recipe;
  recipe.seed = d.Word() % 1000000u + 1u;
  recipe.family = d.Chance(70) ? Family::kCnn : Family::kTransformer;
  const std::int32_t batch = d.Chance(75) ? 1 : 2 + d.Below(3);
  for (;;) {
    if (recipe.family == Family::kCnn) {
      const std::int32_t side = d.Chance(12) ? d.From(kLargeSides) : d.From(kSides);
      const std::int32_t w = d.Chance(80) ? side : d.From(kSides);
      recipe.input = {batch, d.Chance(10) ? d.From(kWideChannels) : d.From(kChannels), side, w};
    } else {
      recipe.input = {batch, d.From(kTokens), d.From(kFeatures)};
    }
    std::int64_t elements = 1;
    for (std::int32_t e : recipe.input) elements *= e;
    if (elements <= limits.max_elements) break;
  }
  const bool bf16_acts = d.Chance(20);
  const int count = 1 + d.Below(std::max(1, limits.max_nodes));
  std::vector<Extents> values{recipe.input};
  const auto fits = [&](const NetRecipe& trial) {
    const std::vector<Extents> shapes = Shapes(trial);
    std::int64_t elements = 1;
    for (std::int32_t e : shapes.back()) elements *= e;
    if (elements > limits.max_elements || Macs(trial) > limits.max_macs) return false;
    values = shapes;
    return true;
  };
  // Whether `trial`, handing back its newest value, is a network within the limits (its values
  // then taken).
  const auto fits_alone = [&](NetRecipe& trial) {
    trial.outputs = {static_cast<int>(trial.nodes.size())};
    try {
      return fits(trial);
    } catch (const std::invalid_argument&) {
      return false;
    }
  };
  for (int i = 0; i < count; ++i) {
    NetRecipe trial = recipe;
    if (x.Chance(4)) {
      trial.nodes = recipe.nodes;
      for (const Node& n : DrawLaterKind(x, recipe, values, bf16_acts)) trial.nodes.push_back(n);
      trial.outputs = {static_cast<int>(trial.nodes.size())};
      try {
        if (fits(trial)) recipe.nodes = trial.nodes;
      } catch (const std::invalid_argument&) {
      }
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
      const Node n = recipe.family == Family::kCnn ? DrawCnnNode(d, x, values, bf16_acts)
                                                   : DrawTransformerNode(d, values);
      trial.nodes = recipe.nodes;
      trial.nodes.push_back(n);
      trial.outputs = {static_cast<int>(trial.nodes.size())};
      try {
        const std::vector<Extents> shapes = Shapes(trial);
        const Extents& out = shapes.back();
        std::int64_t elements = 1;
        for (std::int32_t e : out) elements *= e;
        if (elements > limits.max_elements || Macs(trial) > limits.max_macs) continue;
        recipe.nodes = trial.nodes;
        values = shapes;
        break;
      } catch (const std::invalid_argument&) {
        continue;
      }
    }
  }
  if (recipe.nodes.empty()) return recipe;
  // Now and then the network ends as a feature pyramid does, a coarser value merged back into a
  // finer one.
  if (recipe.family == Family::kCnn && x.Chance(30)) {
    NetRecipe trial = recipe;
    for (const Node& n : DrawPyramidMerge(x, values)) trial.nodes.push_back(n);
    trial.outputs = {static_cast<int>(trial.nodes.size())};
    try {
      if (trial.nodes.size() > recipe.nodes.size() && fits(trial)) recipe.nodes = trial.nodes;
    } catch (const std::invalid_argument&) {
    }
  }
  // Now and then, within its own budget, a full-size encoder block instead.
  if (recipe.family == Family::kTransformer && limits.block_macs > 0 && x.Chance(10)) {
    NetRecipe block = DrawEncoderBlock(x, 1 + x.Below(2));
    if (Macs(block) <= limits.block_macs) {
      recipe = block;
      recipe.outputs.clear();
    }
  }
  // Now and then a network trained: most layers with weights have them as training leaves them.
  if (x.Chance(25)) {
    for (Node& n : recipe.nodes) n.trained = HasWeights(n.op) && x.Chance(70);
  }
  // Drawn last on `x`, so that the networks above keep their draws: now and then one of the
  // shapes met rarely by chance is added on a value, or the network is tried on a tiny image.
  if (recipe.family == Family::kCnn && x.Chance(12)) {
    NetRecipe trial = recipe;
    const int v = PickValue(x, values.size());
    const Extents& a = values[v];
    const bool pyramid = a[2] % 4 == 0 && a[3] % 4 == 0 && x.Chance(60);
    std::vector<int> levels;
    for (const Node& n :
         pyramid ? DrawThreeScalePyramid(x, values, v, levels) : DrawBesideAHalo(x, values, v))
      trial.nodes.push_back(n);
    trial.outputs = {static_cast<int>(trial.nodes.size())};
    try {
      if (fits(trial)) {
        recipe.nodes = trial.nodes;
        recipe.outputs = levels;
      }
    } catch (const std::invalid_argument&) {
    }
  }
  if (recipe.family == Family::kCnn && x.Chance(5)) {
    NetRecipe trial = recipe;
    const auto& tiny = kTinySides[x.Below(5)];
    trial.input[2] = tiny[0];
    trial.input[3] = tiny[1];
    trial.outputs = {static_cast<int>(trial.nodes.size())};
    try {
      if (fits(trial)) recipe.input = trial.input;
    } catch (const std::invalid_argument&) {
    }
  }
  // On a stream of its own, so that every draw above stays as it was: now and then the network
  // is tried on an image of a few rows past 2048 columns, or on a tall and narrow one.
  if (recipe.family == Family::kCnn && sides.Chance(10)) {
    constexpr std::int32_t kFewRows[] = {1, 2, 3, 4};
    constexpr std::int32_t kColumnsPast2048[] = {2047, 2048, 2049, 2050, 2112, 3000, 4097};
    constexpr std::int32_t kTallRows[] = {1000, 2049, 3001};
    constexpr std::int32_t kNarrowColumns[] = {1, 2, 3, 5};
    NetRecipe trial = recipe;
    const bool tall = sides.Chance(40);
    trial.input[2] = tall ? sides.From(kTallRows) : sides.From(kFewRows);
    trial.input[3] = tall ? sides.From(kNarrowColumns) : sides.From(kColumnsPast2048);
    trial.outputs = {static_cast<int>(trial.nodes.size())};
    try {
      if (fits(trial)) recipe.input = trial.input;
    } catch (const std::invalid_argument&) {
    }
  }
  // On a stream of its own: now and then a convolution whose weights pass 256 KiB (at eight
  // bits), widening the channels first where no width of at most 1024 takes the newest value's
  // channels past it, on an image small enough for the budget.
  if (recipe.family == Family::kCnn && wide.Chance(8)) {
    NetRecipe trial = recipe;
    const int v = static_cast<int>(values.size()) - 1;
    constexpr std::int64_t kBytes = 256 * 1024;
    Node conv;
    conv.in = {v};
    conv.k = wide.Chance(70) ? 3 : 1;
    conv.pad = conv.k / 2;
    conv.act = DrawConvAct(wide, bf16_acts);
    conv.trained = wide.Chance(30);
    std::int64_t in_c = values[static_cast<std::size_t>(v)][1];
    if (in_c * 1024 * conv.k * conv.k <= kBytes) {
      Node widen;
      widen.in = {v};
      widen.out_c = wide.From(kWideChannels);
      widen.act = Act::kReLU;
      trial.nodes.push_back(widen);
      conv.in = {static_cast<int>(trial.nodes.size())};
      in_c = widen.out_c;
    }
    // Just past the bound, or a width of its own above it.
    const std::int64_t least = kBytes / (in_c * conv.k * conv.k) + 1;
    const std::int32_t width = wide.From(kWideChannels);
    conv.out_c = static_cast<std::int32_t>(
        std::max<std::int64_t>(least + wide.Below(3), width > least ? width : 0));
    trial.nodes.push_back(conv);
    if (fits_alone(trial)) recipe.nodes = trial.nodes;
  }
  // On a stream of its own: now and then a layer users bring that the draws above give rarely,
  // and now and then an image of an odd size (513 x 513, one row, one column).
  if (recipe.family == Family::kCnn && users.Chance(25)) {
    NetRecipe trial = recipe;
    const int v = PickValue(users, values.size());
    const int next = static_cast<int>(values.size());
    for (const Node& n :
         DrawUsersLayer(users, values[static_cast<std::size_t>(v)], v, next, bf16_acts))
      trial.nodes.push_back(n);
    if (fits_alone(trial)) recipe.nodes = trial.nodes;
  }
  if (recipe.family == Family::kCnn && users.Chance(8)) {
    constexpr std::int32_t kOddSides[] = {2, 3, 7, 64, 65, 129, 257, 513};
    NetRecipe trial = recipe;
    const int shape = users.Below(3);
    const std::int32_t side = users.From(kOddSides);
    trial.input[2] = shape == 0 ? 513 : shape == 1 ? 1 : side;
    trial.input[3] = shape == 0 ? 513 : shape == 1 ? side : 1;
    if (fits_alone(trial)) recipe.input = trial.input;
  }
  // Now and then, within the encoder block's budget, an attention past 2048 features over
  // tokens that fill more than a data bank's rows of it, summed with its input.
  if (recipe.family == Family::kTransformer && limits.block_macs > 0 && x.Chance(5)) {
    constexpr std::int32_t kTokensPastABank[] = {63, 65, 121, 127};
    constexpr std::int32_t kFeaturesPast2048[] = {2049, 2112, 2304};
    NetRecipe wide;
    wide.family = Family::kTransformer;
    wide.seed = recipe.seed;
    wide.input = {1 + x.Below(2), x.From(kTokensPastABank), x.From(kFeaturesPast2048)};
    Node attention;
    attention.op = Op::kAttention;
    attention.in = {0};
    constexpr std::int32_t kHeads[] = {1, 2, 3, 6};
    attention.heads = x.From(kHeads);
    attention.mask = x.Chance(50);
    Node sum;
    sum.op = Op::kAdd;
    sum.in = {1, 0};
    wide.nodes = {attention, sum};
    wide.outputs = {2};
    try {
      if (Macs(wide) <= limits.block_macs) {
        recipe = wide;
        recipe.outputs.clear();
      }
    } catch (const std::invalid_argument&) {
    }
  }
  // Now and then, within the encoder block's budget, an encoder block of other sizes instead.
  if (recipe.family == Family::kTransformer && limits.block_macs > 0 && y.Chance(12)) {
    if (std::optional<NetRecipe> block = DrawOtherEncoderBlock(y, limits.block_macs)) {
      recipe = *block;
      recipe.outputs.clear();
    }
  }
  // Every value no layer reads is handed back, the newest first, after a pyramid's coarser
  // levels; sometimes a value that is also read goes out as well.
  std::set<int> read;
  for (const Node& n : recipe.nodes) read.insert(n.in.begin(), n.in.end());
  const std::set<int> levels(recipe.outputs.begin(), recipe.outputs.end());
  for (int v = static_cast<int>(recipe.nodes.size()); v >= 1; --v) {
    if (recipe.nodes[static_cast<std::size_t>(v) - 1].op == Op::kInput || levels.count(v) > 0)
      continue;
    if (read.count(v) == 0 || d.Chance(5)) recipe.outputs.push_back(v);
  }
  return recipe;
}

// A compiler configuration as users write one. A quarter of the draws is the configuration a
// user starts from, tiles of any size; the others draw each option on its own, now and then
// one that a target or preset does not take (the disabled cutter, a batch cutting factor that
// does not divide the batch, accumulator tiles past the bank), which the compile refuses.
std::vector<std::pair<std::string, std::string>> DrawSettings(Draw& s, const NetRecipe& recipe) {
  constexpr const char* kNoLimit = "2147483647";
  std::vector<std::pair<std::string, std::string>> settings;
  if (s.Chance(25)) {
    return {{"max_tile_height", kNoLimit}, {"max_tile_width", kNoLimit}};
  }
  constexpr const char* kSides[] = {"16", "32", "48", "64", "96", "128", "256"};
  const int tiles = s.Below(100);
  if (tiles < 40) {
    settings = {{"max_tile_height", kNoLimit}, {"max_tile_width", kNoLimit}};
  } else if (tiles < 60) {
    settings = {{"max_tile_height", "64"}, {"max_tile_width", "64"}};
  } else {
    settings = {{"max_tile_height", s.From(kSides)}, {"max_tile_width", s.From(kSides)}};
  }
  const int cutter = s.Below(100);
  if (cutter < 25) {
    settings.emplace_back("cutting_type", "Topological");
  } else if (cutter < 30) {
    settings.emplace_back("cutting_type", "CutAndMerge");
  } else if (cutter < 33) {
    settings.emplace_back("cutting_type", "Legacy");
  }
  if (s.Chance(20)) settings.emplace_back("scheduler_config.mode", "Slow");
  for (const char* mode :
       {"shared_data_mode", "shared_weight_mode", "wide_input_mode", "wide_kernel_mode"}) {
    if (s.Chance(12)) settings.emplace_back(std::string("scheduler_config.") + mode, "true");
  }
  const int batch = recipe.input.empty() ? 1 : recipe.input[0];
  if (batch > 1) {
    if (s.Chance(40)) {
      settings.emplace_back("scheduler_config.batch_interleave", std::to_string(s.Below(5)));
    }
    if (s.Chance(40)) {
      // Mostly a divisor of the batch, now and then one that is not.
      const int factor = s.Chance(80) ? 1 + s.Below(batch) : batch + 1;
      settings.emplace_back("batch_cutting_factor", std::to_string(factor));
    }
  }
  if (s.Chance(15)) settings.emplace_back("use_fast_dwconv", "false");
  if (s.Chance(15)) settings.emplace_back("disable_weight_packing", "true");
  if (s.Chance(12)) {
    // Accumulator tiles of 256 to 2048 entries: the banks hold 512 or 1024.
    constexpr const char* kAccSides[] = {"8", "16", "32", "64"};
    settings.emplace_back("use_small_acc_mem", "true");
    settings.emplace_back("max_acc_tile_height", s.From(kAccSides));
    settings.emplace_back("max_acc_tile_width", s.From(kAccSides));
  }
  if (s.Chance(30)) settings.emplace_back("compiler_workers", std::to_string(1 + s.Below(4)));
  return settings;
}

}  // namespace

NetRecipe Generate(std::uint64_t seed, const GeneratorLimits& limits) {
  Draw d(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull);
  Draw x(seed * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull, limits.later_kinds);
  Draw sides(seed * 0xA0761D6478BD642Full + 0xE7037ED1A0B428DBull, limits.later_kinds);
  Draw y(seed * 0xA24BAED4963EE407ull + 0x9FB21C651E98DF25ull, limits.block_macs > 0);
  Draw wide(seed * 0xE7037ED1A0B428DBull + 0x589965CC75374CC3ull, limits.later_kinds);
  Draw users(seed * 0x94D049BB133111EBull + 0xBF58476D1CE4E5B9ull, limits.later_kinds);
  Draw settings(seed * 0xE220A8397B1DCDAFull + 0x6A09E667F3BCC909ull, limits.settings);
  for (;;) {
    NetRecipe recipe = DrawOnce(d, x, sides, y, wide, users, limits);
    if (recipe.nodes.empty()) continue;
    if (limits.settings) recipe.settings = DrawSettings(settings, recipe);
    return recipe;
  }
}

}  // namespace nyra::netgen
