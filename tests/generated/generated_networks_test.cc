// The network generator, its text form, the shrinker and the child runner; then the fixed seed
// set and every reproducer file of regressions/, each network in a child process through every
// road: each must pass or be refused at compile by both roads of a pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "brain_float/pwla.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "generated/child_run.h"
#include "generated/net_generator.h"
#include "generated/net_recipe.h"
#include "generated/oracle.h"
#include "generated/shrinker.h"
#include "ir/relations.h"
#include "nyra/quantizer.h"
#include "support/temp_dir.h"

namespace nyra::netgen {
namespace {

using ::testing::HasSubstr;

TEST(NetworkGenerator, DrawsValidNetworksThatSurviveTheirTextForm) {
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const NetRecipe recipe = Generate(seed);
    ASSERT_NO_THROW(Shapes(recipe));
    const std::string text = ToText(recipe);
    EXPECT_EQ(ToText(FromText(text)), text);
    EXPECT_EQ(ToText(Generate(seed)), text) << "the same seed drew another network";
    EXPECT_LE(Macs(recipe), GeneratorLimits{}.max_macs);
  }
}

// Across many seeds the draws reach the limits the generator is for.
TEST(NetworkGenerator, ReachesTheLimitsOfTheArchitectures) {
  bool wide_matrix = false, many_rows = false, depthwise = false, transposed = false,
       dilated = false, batch = false, concat_output = false, odd_large_side = false,
       narrow_kernel = false, narrow_stride = false, uneven_padding = false, lone_act = false,
       second_input = false, bilinear = false, threefold = false, pyramid = false,
       trained_conv = false, trained_linear = false;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    const NetRecipe recipe = Generate(seed);
    const std::vector<std::vector<std::int32_t>> shapes = Shapes(recipe);
    batch |= recipe.input[0] > 1;
    if (recipe.family == Family::kTransformer) many_rows |= recipe.input[1] > 512;
    if (recipe.family == Family::kCnn)
      odd_large_side |= recipe.input[2] > 128 && recipe.input[2] % 2;
    for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
      const Node& n = recipe.nodes[i];
      wide_matrix |= n.op == Op::kLinear && n.out_c > 2048;
      depthwise |= n.op == Op::kConv && n.groups > 1 && n.groups == n.out_c;
      transposed |= n.op == Op::kTransConv;
      dilated |= n.dilation > 1;
      narrow_kernel |= n.KernelW() != n.k;
      narrow_stride |= n.StrideW() != n.stride;
      uneven_padding |= n.PadB() != n.pad || n.PadR() != n.PadL();
      lone_act |= n.op == Op::kAct;
      second_input |= n.op == Op::kInput;
      bilinear |= n.resample != Resample::kNearest;
      threefold |= n.op == Op::kUpsample && n.factor == 3;
      trained_conv |= n.trained && n.op == Op::kConv;
      trained_linear |= n.trained && (n.op == Op::kLinear || n.op == Op::kAttention);
      // A feature pyramid's merge: a value upsampled by two joins a 1 x 1 convolution, to its
      // channels, of a value of twice its sides.
      if (n.op == Op::kAdd || n.op == Op::kConcat) {
        for (int u : n.in) {
          if (u == 0 || recipe.nodes[u - 1].op != Op::kUpsample) continue;
          const std::vector<std::int32_t>& coarse = shapes[recipe.nodes[u - 1].in[0]];
          for (int f : n.in) {
            if (f == u || f == 0) continue;
            const Node& lateral = recipe.nodes[f - 1];
            const std::vector<std::int32_t>& fine = shapes[lateral.in[0]];
            pyramid |= lateral.op == Op::kConv && lateral.k == 1 && lateral.out_c == coarse[1] &&
                       fine[2] == 2 * coarse[2] && fine[3] == 2 * coarse[3] && fine[1] != coarse[1];
          }
        }
      }
      for (int o : recipe.outputs)
        concat_output |= o == static_cast<int>(i) + 1 && n.op == Op::kConcat;
    }
  }
  EXPECT_TRUE(wide_matrix);
  EXPECT_TRUE(many_rows);
  EXPECT_TRUE(depthwise);
  EXPECT_TRUE(transposed);
  EXPECT_TRUE(dilated);
  EXPECT_TRUE(batch);
  EXPECT_TRUE(concat_output);
  EXPECT_TRUE(odd_large_side);
  EXPECT_TRUE(narrow_kernel);
  EXPECT_TRUE(narrow_stride);
  EXPECT_TRUE(uneven_padding);
  EXPECT_TRUE(lone_act);
  EXPECT_TRUE(second_input);
  EXPECT_TRUE(bilinear);
  EXPECT_TRUE(threefold);
  EXPECT_TRUE(pyramid);
  EXPECT_TRUE(trained_conv);
  EXPECT_TRUE(trained_linear);
}

// The shapes drawn last on the later stream, which the layer draws meet rarely by chance: a
// feature pyramid over three scales (a merge of an upsampling of a merge of an upsampling),
// with its coarser levels handed back; a strided depthwise convolution after a concatenation;
// a transposed convolution joined with a 3 x 3 convolution; a deep network on a tiny image, on
// an image of a few rows past 2048 columns, or on a tall and narrow one.
TEST(NetworkGenerator, DrawsTheShapesMetRarelyByChance) {
  bool pyramid = false, levels_out = false, depthwise_of_concat = false, tconv_beside = false,
       tiny = false, past_2048_columns = false, tall_narrow = false,
       constant_just_past_256_kib = false;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    const NetRecipe recipe = Generate(seed);
    if (recipe.family != Family::kCnn) continue;
    const std::vector<std::vector<std::int32_t>> shapes = Shapes(recipe);
    const auto node = [&](int v) -> const Node* {
      return v >= 1 ? &recipe.nodes[static_cast<std::size_t>(v) - 1] : nullptr;
    };
    // The value an upsampling operand of the merge `v` upsamples, or 0.
    const auto merged_from = [&](int v) {
      const Node* n = node(v);
      if (n == nullptr || (n->op != Op::kAdd && n->op != Op::kConcat)) return 0;
      for (int u : n->in) {
        if (node(u) != nullptr && node(u)->op == Op::kUpsample) return node(u)->in[0];
      }
      return 0;
    };
    const auto is_merge = [&](int v) {
      if (merged_from(v) != 0) return true;
      const Node* n = node(v);
      return n != nullptr && n->op == Op::kConv && merged_from(n->in[0]) != 0;
    };
    tiny |= recipe.input[2] * recipe.input[3] <= 2 && recipe.nodes.size() >= 6;
    past_2048_columns |= recipe.input[2] <= 4 && recipe.input[3] > 2048 && recipe.nodes.size() >= 3;
    tall_narrow |= recipe.input[2] >= 1000 && recipe.input[3] <= 5 && recipe.nodes.size() >= 3;
    for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
      const Node& n = recipe.nodes[i];
      const int v = static_cast<int>(i) + 1;
      // Weights just past 256 KiB: three output channels fewer would keep within it.
      if (n.op == Op::kConv) {
        const std::int64_t per_channel =
            shapes[static_cast<std::size_t>(n.in[0])][1] / n.groups * n.k * n.KernelW();
        constant_just_past_256_kib |=
            per_channel * n.out_c > 256 * 1024 && per_channel * (n.out_c - 3) <= 256 * 1024;
      }
      if (merged_from(v) != 0 && is_merge(merged_from(v))) {
        pyramid = true;
        for (int o : recipe.outputs) levels_out |= o == merged_from(v);
      }
      depthwise_of_concat |= n.op == Op::kConv && n.groups == n.out_c && n.groups > 1 &&
                             n.stride == 2 && node(n.in[0]) != nullptr &&
                             node(n.in[0])->op == Op::kConcat;
      if (n.op == Op::kAdd || n.op == Op::kConcat) {
        bool tconv = false, halo = false;
        for (int u : n.in) {
          tconv |= node(u) != nullptr && node(u)->op == Op::kTransConv;
          halo |= node(u) != nullptr && node(u)->op == Op::kConv && node(u)->k == 3;
        }
        tconv_beside |= tconv && halo;
      }
    }
  }
  EXPECT_TRUE(pyramid);
  EXPECT_TRUE(levels_out);
  EXPECT_TRUE(depthwise_of_concat);
  EXPECT_TRUE(tconv_beside);
  EXPECT_TRUE(tiny);
  EXPECT_TRUE(past_2048_columns);
  EXPECT_TRUE(tall_narrow);
  EXPECT_TRUE(constant_just_past_256_kib);
}

// On a stream of their own, the layers users bring that the other draws give rarely or never:
// transposed convolutions of strides three and four, with output padding and depthwise,
// convolutions of group counts besides two, three, four and the channels, depthwise ones with a
// channel multiplier, pools that keep a last window over the end, upsampling by four; and
// images of 513 x 513, of one row and of one column.
TEST(NetworkGenerator, DrawsTheLayersUsersBring) {
  std::set<std::int32_t> tconv_strides, group_counts;
  bool output_padding = false, depthwise_tconv = false, multiplier = false, ceil_pool = false,
       fourfold = false, large_odd = false, one_row = false, one_column = false;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    const NetRecipe recipe = Generate(seed);
    if (recipe.family != Family::kCnn) continue;
    const std::vector<std::vector<std::int32_t>> shapes = Shapes(recipe);
    const std::vector<std::int32_t>& in = recipe.input;
    large_odd |= in[2] == 513 && in[3] == 513;
    one_row |= in[2] == 1 && in[3] > 1;
    one_column |= in[2] > 1 && in[3] == 1;
    for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
      const Node& n = recipe.nodes[i];
      const std::vector<std::int32_t>& a = shapes[static_cast<std::size_t>(n.in[0])];
      const std::vector<std::int32_t>& out = shapes[i + 1];
      if (n.op == Op::kTransConv) {
        tconv_strides.insert(n.stride);
        depthwise_tconv |= n.groups > 1 && n.groups == a[1] && n.out_c == a[1];
        // Past the output of the padding on all four sides alike.
        output_padding |= out[2] > (a[2] - 1) * n.stride - 2 * n.pad + n.dilation * (n.k - 1) + 1;
      }
      if (n.op == Op::kConv && n.groups > 1) {
        if (n.groups != a[1]) group_counts.insert(n.groups);
        multiplier |= n.groups == a[1] && n.out_c > a[1];
      }
      ceil_pool |=
          n.op == Op::kMaxPool && n.ceil && out[2] > (a[2] + n.pad + n.PadB() - n.k) / n.stride + 1;
      fourfold |= n.op == Op::kUpsample && n.factor == 4;
    }
  }
  EXPECT_TRUE(tconv_strides.count(3) > 0 && tconv_strides.count(4) > 0);
  EXPECT_TRUE(output_padding);
  EXPECT_TRUE(depthwise_tconv);
  std::erase_if(group_counts, [](std::int32_t g) { return g <= 4; });
  EXPECT_FALSE(group_counts.empty()) << "no group count above four that is not the channels";
  EXPECT_TRUE(multiplier);
  EXPECT_TRUE(ceil_pool);
  EXPECT_TRUE(fourfold);
  EXPECT_TRUE(large_odd);
  EXPECT_TRUE(one_row);
  EXPECT_TRUE(one_column);
}

// With a budget for them, transformer networks are now and then a full-size encoder block:
// 197 tokens of 768 features, 12 heads, 3072 hidden features, on one image or two, now and then
// with trained weights.
TEST(NetworkGenerator, DrawsFullSizeEncoderBlocksWithinTheirBudget) {
  GeneratorLimits limits;
  limits.block_macs = 1.5e9;
  bool attention = false, hidden = false, both = false, two_images = false, trained = false;
  for (std::uint64_t seed = 0; seed < 600; ++seed) {
    const NetRecipe recipe = Generate(seed, limits);
    EXPECT_LE(Macs(recipe), limits.block_macs);
    if (recipe.input != std::vector<std::int32_t>{recipe.input[0], 197, 768}) continue;
    bool has_attention = false, has_hidden = false;
    for (const Node& n : recipe.nodes) {
      has_attention |= n.op == Op::kAttention && n.heads == 12;
      has_hidden |= n.op == Op::kLinear && n.out_c == 3072;
      trained |= n.trained;
    }
    attention |= has_attention;
    hidden |= has_hidden;
    both |= has_attention && has_hidden;
    two_images |= recipe.input[0] == 2 && has_attention;
    EXPECT_EQ(ToText(FromText(ToText(recipe))), ToText(recipe));
  }
  EXPECT_TRUE(attention);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(both);
  EXPECT_TRUE(two_images);
  EXPECT_TRUE(trained);
}

// With that budget, a transformer network is now and then an attention past 2048 features over
// more tokens than a data bank holds rows of it, summed with its input; never without it.
TEST(NetworkGenerator, DrawsAttentionsPast2048FeaturesWithinTheBlockBudget) {
  GeneratorLimits limits;
  limits.block_macs = 1.5e9;
  const auto wide = [](const NetRecipe& recipe) {
    return recipe.family == Family::kTransformer && recipe.input[2] > 2048 &&
           recipe.input[1] > 62 && recipe.nodes.size() == 2 &&
           recipe.nodes[0].op == Op::kAttention && recipe.nodes[1].op == Op::kAdd;
  };
  std::set<std::int32_t> heads;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    const NetRecipe recipe = Generate(seed, limits);
    EXPECT_LE(Macs(recipe), limits.block_macs);
    if (wide(recipe)) heads.insert(recipe.nodes[0].heads);
    EXPECT_FALSE(wide(Generate(seed))) << "seed " << seed;
  }
  EXPECT_GE(heads.size(), 2u);
}

// With that budget, a transformer network is now and then an encoder block of other sizes: its
// tokens on and off multiples of 64, up to 16 heads of 32 to 128 features, hidden layers past
// 2048 columns, batches up to four, a second attention half of heads of another width.
TEST(NetworkGenerator, DrawsEncoderBlocksOfOtherSizesWithinTheBlockBudget) {
  GeneratorLimits limits;
  limits.block_macs = 1.5e9;
  std::set<std::int32_t> tokens, heads, widths, batches;
  bool wide_hidden = false, trained = false, other_heads = false;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    const NetRecipe recipe = Generate(seed, limits);
    EXPECT_LE(Macs(recipe), limits.block_macs);
    const std::vector<Node>& nodes = recipe.nodes;
    if (recipe.family != Family::kTransformer || nodes.size() < 3 ||
        nodes[0].op != Op::kLayerNorm || recipe.input == std::vector<std::int32_t>{1, 197, 768} ||
        recipe.input == std::vector<std::int32_t>{2, 197, 768})
      continue;
    const bool attention_half = nodes[1].op == Op::kAttention && nodes[2].op == Op::kAdd &&
                                nodes[2].in == std::vector<int>{2, 0};
    const bool hidden_half = nodes.size() >= 5 && nodes[nodes.size() - 4].op == Op::kLinear &&
                             nodes[nodes.size() - 3].op == Op::kGelu &&
                             nodes[nodes.size() - 2].op == Op::kLinear;
    if (!attention_half && !hidden_half) continue;
    tokens.insert(recipe.input[1]);
    batches.insert(recipe.input[0]);
    if (attention_half) {
      heads.insert(nodes[1].heads);
      widths.insert(recipe.input[2] / nodes[1].heads);
    }
    if (hidden_half) wide_hidden |= nodes[nodes.size() - 4].out_c > 2048;
    const Node& last = nodes[nodes.size() - 2];
    if (attention_half && last.op == Op::kAttention && nodes.size() > 3 &&
        nodes[nodes.size() - 3].op == Op::kLayerNorm) {
      other_heads |= recipe.input[2] / last.heads != recipe.input[2] / nodes[1].heads;
    }
    for (const Node& n : nodes) trained |= n.trained;
    EXPECT_EQ(ToText(FromText(ToText(recipe))), ToText(recipe));
  }
  for (std::int32_t t : {1, 2, 63, 65, 127, 257, 577}) EXPECT_EQ(tokens.count(t), 1u) << t;
  EXPECT_GE(*heads.rbegin(), 13);
  for (std::int32_t w : {32, 48, 96, 128}) EXPECT_EQ(widths.count(w), 1u) << w;
  EXPECT_EQ(*batches.rbegin(), 4);
  EXPECT_TRUE(wide_hidden);
  EXPECT_TRUE(trained);
  EXPECT_TRUE(other_heads);
}

// The values of the constant `id` of a built module.
std::vector<float> ConstantOf(const ir::Module& mod, const std::string& id) {
  for (const auto& op : mod.functions.at("net").operators) {
    if (const auto* c = op.get<ir::FloatVecConstant>(); c && c->output.id == id) {
      return c->values;
    }
  }
  ADD_FAILURE() << "no constant " << id;
  return {};
}

// A trained layer's rows are scaled far apart, one now and then far beyond the others, with
// biases far from zero and, in a convolution, some channels shifted below zero by 2.5 times
// their scale; the layers around it keep the weights they had.
TEST(NetworkWeights, TrainedRowsSpreadAsTrainingLeavesThem) {
  struct Case {
    const char* name;
    const char* text;
    const char* weights;
    const char* biases;
    std::size_t rows;
    bool dead;
  };
  const Case cases[] = {
      {"Conv",
       "family cnn\nseed 11\ninput 1 8 6 6\nconv in=0 c=64 k=3 s=1 p=1 d=1 g=1 act=relu\n"
       "conv in=1 c=64 k=3 s=1 p=1 d=1 g=1 act=relu weights=trained\n"
       "conv in=2 c=8 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 3\n",
       "n1_w", "n1_b", 64, true},
      {"TransposedConv",
       "family cnn\nseed 12\ninput 1 8 6 6\nconv in=0 c=32 k=1 s=1 p=0 d=1 g=1 act=none\n"
       "tconv in=1 c=32 k=4 s=2 p=1 d=1 act=relu weights=trained\n"
       "conv in=2 c=8 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 3\n",
       "n1_w", "n1_b", 32, true},
      {"Linear",
       "family transformer\nseed 13\ninput 1 7 64\nlinear in=0 c=64\n"
       "linear in=1 c=64 weights=trained\nlinear in=2 c=64\noutputs 3\n",
       "n1_w", "n1_b", 64, false},
      {"LayerNormGains",
       "family transformer\nseed 14\ninput 1 7 64\nlinear in=0 c=64\n"
       "layernorm in=1 weights=trained\nlinear in=2 c=64\noutputs 3\n",
       "n1_w", "n1_b", 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetRecipe trained = FromText(c.text);
    EXPECT_EQ(ToText(trained), c.text);
    NetRecipe plain = trained;
    plain.nodes[1].trained = false;
    const ir::Module a = Build(trained), b = Build(plain);
    for (const char* id : {"n0_w", "n0_b", "n2_w", "n2_b"}) {
      EXPECT_EQ(ConstantOf(a, id), ConstantOf(b, id)) << id;
    }
    const std::vector<float> w = ConstantOf(a, c.weights), w0 = ConstantOf(b, c.weights);
    const std::vector<float> bias = ConstantOf(a, c.biases), bias0 = ConstantOf(b, c.biases);
    ASSERT_EQ(w.size(), w0.size());
    ASSERT_EQ(bias.size(), c.rows);
    const std::size_t per_row = w.size() / c.rows;
    std::vector<double> scales;
    int dead = 0, far = 0;
    for (std::size_t r = 0; r < c.rows; ++r) {
      // Every weight of a row is its plain weight times the row's one scale.
      const double scale = w[r * per_row] / w0[r * per_row];
      for (std::size_t k = 0; k < per_row; ++k) {
        ASSERT_NEAR(w[r * per_row + k], scale * w0[r * per_row + k],
                    1e-5 * std::fabs(scale * w0[r * per_row + k]) + 1e-30);
      }
      scales.push_back(scale);
      dead += bias[r] == static_cast<float>(-2.5 * scale);
      far += std::fabs(bias[r] - bias0[r]) > 0.2 * scale;
    }
    const auto [least, most] = std::minmax_element(scales.begin(), scales.end());
    EXPECT_GT(*least, 0.0);
    EXPECT_GE(*most / *least, 16.0) << "rows scaled alike";
    EXPECT_GT(far, static_cast<int>(c.rows) / 2) << "biases near their plain values";
    if (c.dead) {
      EXPECT_GE(dead, 2);
      EXPECT_LE(dead, static_cast<int>(c.rows) / 4);
    } else {
      EXPECT_EQ(dead, 0);
    }
  }
}

// The fixed seed set draws none of the later kinds, so its networks stay as they were.
TEST(NetworkGenerator, SmallLimitsDrawNoLaterKinds) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const NetRecipe recipe = Generate(seed, kSmallLimits);
    if (recipe.family == Family::kCnn) {
      EXPECT_LE(recipe.input[2], 300);
      EXPECT_LE(recipe.input[3], 300);
    }
    for (const Node& n : recipe.nodes) {
      EXPECT_NE(n.op, Op::kAct);
      EXPECT_NE(n.op, Op::kInput);
      EXPECT_EQ(n.KernelW(), n.k);
      EXPECT_EQ(n.StrideW(), n.stride);
      EXPECT_TRUE(n.PadB() == n.pad && n.PadL() == n.pad && n.PadR() == n.pad);
      EXPECT_EQ(n.factor, 2);
      EXPECT_EQ(n.resample, Resample::kNearest);
      EXPECT_FALSE(n.trained);
      EXPECT_FALSE(n.ceil);
    }
  }
}

// The settings draw on a stream of their own: a seed draws the same network with them or
// without, and over many seeds every option a user may write is drawn, the configuration a user
// starts from (no tile limit, nothing else) among them in a good share.
TEST(NetworkGenerator, DrawsCompilerSettingsOnAStreamOfTheirOwn) {
  GeneratorLimits with_settings;
  with_settings.settings = true;
  std::map<std::string, int> drawn;
  int user_default = 0, batched = 0;
  constexpr int kSeeds = 1000;
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NetRecipe recipe = Generate(seed, with_settings);
    ASSERT_GE(recipe.settings.size(), 2u);
    EXPECT_EQ(recipe.settings[0].first, "max_tile_height");
    EXPECT_EQ(recipe.settings[1].first, "max_tile_width");
    EXPECT_EQ(FromText(ToText(recipe)).settings, recipe.settings);
    const bool batch = recipe.input[0] > 1;
    batched += batch ? 1 : 0;
    for (const auto& [key, value] : recipe.settings) {
      drawn[key == "cutting_type" ? key + "=" + value : key] += 1;
      if (key == "batch_cutting_factor" || key == "scheduler_config.batch_interleave") {
        EXPECT_TRUE(batch) << key << " on a network of one image";
      }
    }
    user_default += recipe.settings ==
                    Settings{{"max_tile_height", "2147483647"}, {"max_tile_width", "2147483647"}};
    recipe.settings.clear();
    EXPECT_EQ(ToText(recipe), ToText(Generate(seed))) << "the settings moved the network's draw";
  }
  EXPECT_GE(user_default, kSeeds / 5);
  EXPECT_LE(user_default, kSeeds / 3);
  ASSERT_GT(batched, 0);
  for (const char* key :
       {"cutting_type=Topological", "cutting_type=CutAndMerge", "cutting_type=Legacy",
        "scheduler_config.mode", "scheduler_config.shared_data_mode",
        "scheduler_config.shared_weight_mode", "scheduler_config.wide_input_mode",
        "scheduler_config.wide_kernel_mode", "scheduler_config.batch_interleave",
        "batch_cutting_factor", "use_fast_dwconv", "disable_weight_packing", "use_small_acc_mem",
        "max_acc_tile_height", "max_acc_tile_width", "compiler_workers"}) {
    EXPECT_GT(drawn[key], 0) << key << " never drawn";
  }
  // Without the flag no network has settings.
  for (std::uint64_t seed = 0; seed < 50; ++seed) EXPECT_TRUE(Generate(seed).settings.empty());
}

// The compile's configuration: a network without settings keeps the tiles of 64 x 64 and the
// Fast search that every older reproducer was found with; settings are written as they are,
// the nested ones under their map, the compiler workers those of the compile.
TEST(OracleConfig, WritesTheNetworksSettings) {
  const struct {
    const char* name;
    Settings settings;
    int workers;
    const char* text;
  } cases[] = {
      {"no settings",
       {},
       8,
       "max_tile_height: 64\nmax_tile_width: 64\ntarget: Simulator\ncompiler_workers: "
       "8\nscheduler_config:\n  mode: Fast\n"},
      {"no tile limit",
       {{"max_tile_height", "2147483647"}, {"max_tile_width", "2147483647"}},
       1,
       "target: Simulator\ncompiler_workers: 1\nmax_tile_height: 2147483647\nmax_tile_width: "
       "2147483647\n"},
      {"nested and workers",
       {{"max_tile_height", "16"},
        {"max_tile_width", "96"},
        {"scheduler_config.mode", "Slow"},
        {"cutting_type", "Topological"},
        {"scheduler_config.wide_input_mode", "true"},
        {"compiler_workers", "3"}},
       8,
       "target: Simulator\ncompiler_workers: 8\nmax_tile_height: 16\nmax_tile_width: "
       "96\ncutting_type: Topological\nscheduler_config:\n  mode: Slow\n  wide_input_mode: "
       "true\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Config("Simulator", c.workers, c.settings), c.text) << c.name;
  }
  EXPECT_EQ(WorkersOf({}), 1);
  EXPECT_EQ(WorkersOf({{"max_tile_height", "8"}, {"compiler_workers", "4"}}), 4);
}

// A compile may refuse a setting the target or preset does not take, with an error that names
// it; a failed check is no refusal, and neither is an error about an option the network did not
// set.
TEST(OracleRefusal, OfASettingNamesTheSetting) {
  const Settings legacy = {{"max_tile_height", "64"}, {"cutting_type", "Legacy"}};
  const Settings acc = {{"use_small_acc_mem", "true"}, {"max_acc_tile_height", "64"}};
  const Settings factor = {{"batch_cutting_factor", "3"}};
  const std::string acc_error =
      "Config options max_acc_tile_height and max_acc_tile_width give accumulator tiles of 2048 "
      "entries, more than the architecture's acc_mem_bank_size 512";
  const struct {
    const char* name;
    Settings settings;
    std::exception_ptr error;
    bool refusal;
  } cases[] = {
      {"disabled cutter", legacy,
       std::make_exception_ptr(std::invalid_argument("disabled cutting type: Legacy")), true},
      {"disabled cutter not drawn", acc,
       std::make_exception_ptr(std::invalid_argument("disabled cutting type: Legacy")), false},
      {"accumulator tiles past the bank", acc,
       std::make_exception_ptr(std::invalid_argument(acc_error)), true},
      {"accumulator tiles the network did not set", legacy,
       std::make_exception_ptr(std::invalid_argument(acc_error)), false},
      {"nested key",
       {{"scheduler_config.batch_interleave", "3"}},
       std::make_exception_ptr(std::runtime_error("batch_interleave 3 is past the batch")),
       true},
      {"factor", factor,
       std::make_exception_ptr(std::runtime_error(
           "The number of batches in this model must be a multiple of the batch_cutting_factor")),
       true},
      {"factor that does not divide the batch", factor,
       std::make_exception_ptr(std::runtime_error(
           "Check failed: batch % batch_factor == 0 Number of batches 4 is not a multiple of "
           "batch_factor 3")),
       true},
      {"batch check without the factor", acc,
       std::make_exception_ptr(std::runtime_error(
           "Check failed: batch % batch_factor == 0 Number of batches 4 is not a multiple of "
           "batch_factor 3")),
       false},
      {"failed check naming the setting", factor,
       std::make_exception_ptr(std::runtime_error("Check failed: batch_cutting_factor > 0")),
       false},
      {"internal check naming the setting", factor,
       std::make_exception_ptr(std::logic_error("batch_cutting_factor")), false},
      {"no settings", {}, std::make_exception_ptr(std::runtime_error("Out of memory")), false},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(RefusesASetting(e, c.settings), c.refusal) << c.name;
    }
  }
}

// Every field of the later kinds survives the text form, and a square layer writes none of them.
// A plain layer writes no weights.
TEST(NetworkText, KeepsTheFieldsOfTheLaterKinds) {
  const std::string text =
      "family cnn\nseed 3\ninput 2 8 9 11\n"
      "conv in=0 c=4 k=3 s=2 p=1 d=1 g=1 act=relu kw=1 sw=1 pb=2 pl=0 pr=0\n"
      "maxpool in=1 k=3 s=1 p=0 kw=2 sw=2 pb=2 pr=1\n"
      "upsample in=2 f=3 mode=bilinear_align_corners\n"
      "act in=3 act=leaky\n"
      "var in=4 c=4\n"
      "add in=5,4 act=none\n"
      "upsample in=1 mode=bilinear_half_pixel\n"
      "conv in=7 c=4 k=3 s=1 p=1 d=1 g=1 act=none weights=trained\n"
      "outputs 6 8\n";
  const NetRecipe recipe = FromText(text);
  EXPECT_EQ(ToText(recipe), text);
  const std::vector<std::vector<std::int32_t>> shapes = Shapes(recipe);
  EXPECT_EQ(shapes[1], (std::vector<std::int32_t>{2, 4, 5, 11}));
  EXPECT_EQ(shapes[2], (std::vector<std::int32_t>{2, 4, 5, 6}));
  EXPECT_EQ(shapes[3], (std::vector<std::int32_t>{2, 4, 15, 18}));
  EXPECT_EQ(shapes[5], (std::vector<std::int32_t>{2, 4, 15, 18}));
  EXPECT_EQ(recipe.nodes[7].PadB(), 1);
  EXPECT_TRUE(recipe.nodes[7].trained);
  EXPECT_FALSE(recipe.nodes[0].trained);
  EXPECT_TRUE(recipe.settings.empty());
  const std::string with_settings =
      text + "settings max_tile_height=16 scheduler_config.mode=Slow cutting_type=Topological\n";
  EXPECT_EQ(FromText(with_settings).settings, (Settings{{"max_tile_height", "16"},
                                                        {"scheduler_config.mode", "Slow"},
                                                        {"cutting_type", "Topological"}}));
  EXPECT_EQ(ToText(FromText(with_settings)), with_settings);
}

struct BadText {
  const char* name;
  const char* text;
  const char* message;
};

class NetworkTextRejects : public ::testing::TestWithParam<BadText> {};

TEST_P(NetworkTextRejects, NamingWhatIsWrong) {
  try {
    FromText(GetParam().text);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

const BadText kBadTexts[] = {
    {"UnknownItem", "family cnn\ninput 1 3 8 8\nsoftmax in=0\noutputs 1\n",
     "line 3: unknown item 'softmax'"},
    {"NotANumber", "family cnn\ninput 1 3 x 8\nconv in=0 c=4 k=1\noutputs 1\n",
     "line 2: 'x' is not a number"},
    {"NoOutputs", "family cnn\ninput 1 3 8 8\nconv in=0 c=4 k=1\n", "needs an input line"},
    {"LaterValue", "family cnn\ninput 1 3 8 8\nconv in=2 c=4 k=1\noutputs 1\n",
     "node 0: reads a later value"},
    {"Groups", "family cnn\ninput 1 3 8 8\nconv in=0 c=4 k=1 g=2\noutputs 1\n",
     "node 0: groups do not divide"},
    {"AddOfTwoShapes",
     "family cnn\ninput 1 3 8 8\nconv in=0 c=4 k=1\nadd in=0,1 act=none\noutputs 2\n",
     "node 1: adds values of two shapes"},
    {"MatrixOpOnImage", "family cnn\ninput 1 3 8 8\nlayernorm in=0\noutputs 1\n",
     "node 0: needs a matrix"},
    {"OutputIsInput", "family cnn\ninput 1 3 8 8\nconv in=0 c=4 k=1\noutputs 0\n",
     "output 0 is not a node's value"},
    {"OutputIsAFurtherInput",
     "family cnn\ninput 1 3 8 8\nvar in=0 c=3\nadd in=0,1 act=none\noutputs 2 1\n",
     "output 1 is a graph input"},
    {"UnknownSampling", "family cnn\ninput 1 3 8 8\nupsample in=0 mode=cubic\noutputs 1\n",
     "line 3: unknown sampling 'cubic'"},
    {"UpsampleByOne", "family cnn\ninput 1 3 8 8\nupsample in=0 f=1\noutputs 1\n",
     "node 0: upsampling by less than two"},
    {"ActOfNothing", "family cnn\ninput 1 3 8 8\nact in=0 act=none\noutputs 1\n",
     "node 0: no activation"},
    {"PoolPaddingPastTheWindow",
     "family cnn\ninput 1 3 8 8\nmaxpool in=0 k=3 s=1 p=1 kw=2 pl=1 pr=1\noutputs 1\n",
     "node 0: bad pooling parameters"},
    {"ConvPaddingPastTheNarrowKernel",
     "family cnn\ninput 1 3 8 8\nconv in=0 c=4 k=3 s=1 p=1 d=1 g=1 act=none kw=1\noutputs 1\n",
     "node 0: padding past the kernel"},
    {"UnknownWeights",
     "family cnn\ninput 1 3 8 8\nconv in=0 c=4 k=1 weights=pretrained\noutputs 1\n",
     "line 3: unknown weights 'pretrained'"},
    {"TrainedPool", "family cnn\ninput 1 3 8 8\nmaxpool in=0 k=2 s=2 weights=trained\noutputs 1\n",
     "line 3: a maxpool has no weights"},
    {"SettingWithoutValue",
     "family cnn\ninput 1 3 8 8\nmaxpool in=0 k=2 s=2\noutputs 1\nsettings max_tile_height=\n",
     "line 5: setting 'max_tile_height=' is not key=value"},
    {"SettingWithoutKey",
     "family cnn\ninput 1 3 8 8\nmaxpool in=0 k=2 s=2\noutputs 1\nsettings =Slow\n",
     "line 5: setting '=Slow' is not key=value"},
};

INSTANTIATE_TEST_SUITE_P(Table, NetworkTextRejects, ::testing::ValuesIn(kBadTexts),
                         [](const ::testing::TestParamInfo<BadText>& info) {
                           return std::string(info.param.name);
                         });

// A stand-in fault: any dilated 3x3 convolution "fails". From a network of many layers the
// shrinker must come down to that one layer on the smallest image it fits.
TEST(Shrinker, ComesDownToTheFailingLayer) {
  const NetRecipe start = FromText(
      "family cnn\nseed 5\ninput 2 16 33 33\n"
      "conv in=0 c=32 k=3 s=1 p=1 d=1 g=1 act=relu\n"
      "maxpool in=1 k=2 s=2 p=0\n"
      "conv in=2 c=24 k=3 s=1 p=2 d=2 g=1 act=silu\n"
      "upsample in=3\n"
      "conv in=2 c=24 k=1 s=1 p=0 d=1 g=1 act=none\n"
      "concat in=3,5\n"
      "outputs 6 4\n");
  const auto fails = [](const NetRecipe& s) {
    for (const Node& n : s.nodes) {
      if (n.op == Op::kConv && n.dilation == 2 && n.k == 3) {
        return Verdict{Verdict::Kind::kFail, "int8 X", "dilated", "", {}};
      }
    }
    return Verdict{};
  };
  const ShrinkResult r = Shrink(start, fails(start), fails, 500);
  ASSERT_EQ(r.recipe.nodes.size(), 1u) << ToText(r.recipe);
  EXPECT_EQ(r.recipe.nodes[0].dilation, 2);
  EXPECT_EQ(r.recipe.nodes[0].out_c, 1);
  EXPECT_EQ(r.recipe.input, (std::vector<std::int32_t>{1, 1, 1, 1})) << ToText(r.recipe);
  EXPECT_LT(r.tried, 500);
}

TEST(Shrinker, StepsAreValidAndSmaller) {
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    const NetRecipe recipe = Generate(seed);
    const std::string text = ToText(recipe);
    for (const NetRecipe& step : ShrinkSteps(recipe)) {
      ASSERT_NO_THROW(Shapes(step)) << ToText(step);
      EXPECT_NE(ToText(step), text);
      EXPECT_LE(step.nodes.size(), recipe.nodes.size());
    }
  }
}

// Stand-ins for the program of a child: how it ends must come back as the verdict.
struct ChildEnd {
  const char* name;
  const char* script;
  int timeout;
  const char* road;
  const char* failure_class;
  // The other roads' failures the verdict keeps, in order.
  std::vector<std::string> also_failed;
};

class ChildRunReports : public ::testing::TestWithParam<ChildEnd> {};

TEST_P(ChildRunReports, HowTheChildEnded) {
  const test::TempDir dir;
  const std::filesystem::path program = dir.path() / "child.sh";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\n" << GetParam().script << "\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ChildOptions options;
  options.program = program;
  options.timeout_seconds = GetParam().timeout;
  const Verdict v = RunInChild(Generate(1), options);
  if (std::string(GetParam().failure_class) == "pass") {
    EXPECT_EQ(v.kind, Verdict::Kind::kPass) << v.failure_class;
    return;
  }
  EXPECT_EQ(v.kind, Verdict::Kind::kFail);
  EXPECT_EQ(v.road, GetParam().road);
  EXPECT_THAT(v.failure_class, HasSubstr(GetParam().failure_class));
  ASSERT_EQ(v.also_failed.size(), GetParam().also_failed.size());
  for (std::size_t i = 0; i < v.also_failed.size(); ++i) {
    EXPECT_THAT(v.also_failed[i], HasSubstr(GetParam().also_failed[i])) << i;
  }
}

const ChildEnd kChildEnds[] = {
    {"Verdict",
     "echo '@netgen at float32'; printf '@netgen verdict\\tpass\\t\\t\\t\\n'",
     60,
     "",
     "pass",
     {}},
    {"VerdictOfSeveralPresets",
     "printf '@netgen verdict\\tfail\\tint8 AXOM180R0003\\tInterpreterHw far from float32\\td"
     "\\tint8 AXOK145T0001: InterpreterHw far from float32\\tbf16 AXOM180R0003: x\\n'",
     60,
     "int8 AXOM180R0003",
     "InterpreterHw far from float32",
     {"int8 AXOK145T0001: InterpreterHw far from float32", "bf16 AXOM180R0003: x"}},
    // A later road that ends the process leaves the first failure the network's.
    {"AbortAfterFailures",
     "printf '@netgen failed\\tfail\\tint8 AXOM180R0003\\tSimulator differs from "
     "InterpreterHw\\td\\n'; printf '@netgen failed\\tfail\\tint8 AXOK145T0001\\tSimulator "
     "differs from InterpreterHw\\td\\n'; echo '@netgen at bf16 AXOM180R0003 run SimulatorBf16'; "
     "kill -ABRT $$",
     60,
     "int8 AXOM180R0003",
     "Simulator differs from InterpreterHw",
     {"int8 AXOK145T0001: Simulator differs from InterpreterHw",
      "bf16 AXOM180R0003: process end (SIGABRT) at bf16 AXOM180R0003 run SimulatorBf16"}},
    {"HangAfterAFailure",
     "printf '@netgen failed\\tfail\\tint8 AXOM180R0002\\trun Simulator threw: x\\td\\n'; echo "
     "'@netgen at int8 AXOM180R0003 compile'; exec sleep 30",
     1,
     "int8 AXOM180R0002",
     "run Simulator threw: x",
     {"int8 AXOM180R0003: hang at int8 AXOM180R0003 compile"}},
    {"Abort",
     "echo '@netgen at int8 AXOK145T0001 run Simulator'; "
     "echo 'F20261229 10:00:00.000000 42 a.cc:7] Check failed: a == b (1 vs. 2) ' >&2; kill -ABRT "
     "$$",
     60,
     "int8 AXOK145T0001",
     "process end (SIGABRT) at int8 AXOK145T0001 run Simulator: Check failed: a == b (# vs. #)",
     {}},
    {"UncaughtException",
     "echo '@netgen at bf16 AXOM180R0003 compile'; echo 'terminate called after throwing an "
     "instance of std::logic_error' >&2; echo '  what():  Check failed: x > 0 ' >&2; exit 134",
     60,
     "bf16 AXOM180R0003",
     "process end (exit 134) at bf16 AXOM180R0003 compile: Check failed",
     {}},
    {"Hang",
     "echo '@netgen at calibration'; exec sleep 30",
     1,
     "calibration",
     "hang at calibration",
     {}},
    {"SilentExit", "exit 0", 60, "", "process end (exit 0)", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ChildRunReports, ::testing::ValuesIn(kChildEnds),
                         [](const ::testing::TestParamInfo<ChildEnd>& info) {
                           return std::string(info.param.name);
                         });

// The child runs under the address space limit it is given (the shell reports it in KiB).
TEST(ChildRun, LimitsTheChildsAddressSpace) {
  if (!kChildMemoryLimitApplies) GTEST_SKIP() << "sanitizer builds run children without one";
  const test::TempDir dir;
  const std::filesystem::path program = dir.path() / "child.sh";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\n[ \"$(ulimit -v)\" = 1048576 ] || exit 3\n"
        << "printf '@netgen verdict\\tpass\\t\\t\\t\\n'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ChildOptions options;
  options.program = program;
  options.timeout_seconds = 60;
  options.memory_limit_bytes = std::uint64_t{1} << 30;
  const Verdict v = RunInChild(Generate(1), options);
  EXPECT_EQ(v.kind, Verdict::Kind::kPass) << v.failure_class;
}

Verdict RunRoadsInChild(const NetRecipe& recipe, std::vector<std::string> environment = {}) {
  ChildOptions options;
  options.program = NYRA_NETGEN_PROGRAM;
  options.timeout_seconds = 500;
  options.environment = std::move(environment);
  return RunInChild(recipe, options);
}

// `recipe` on the one road named, as "int8 AXOM180R0003" or "bf16 AXOM180R0003".
Verdict RunRoadInChild(const NetRecipe& recipe, const std::string& road) {
  ChildOptions options;
  options.program = NYRA_NETGEN_PROGRAM;
  options.timeout_seconds = 500;
  options.only_road = road;
  return RunInChild(recipe, options);
}

std::string Explained(const Verdict& v, const NetRecipe& recipe) {
  return v.road + ": " + v.failure_class + "\n" + v.detail + "\n" + ToText(recipe);
}

// The domain an int8 output's steps bound is taken in: the coarsest the value passes through
// pools, Requantize, additions and casts, but not past a convolution, whose result has a domain
// of its own. x has step 0.05, y 0.02.
ir::Tensor Eight(const std::string& id, ir::DataType type = ir::DataType::UInt8) {
  return ir::Tensor{type, ir::Shape({1, 1, 2, 2}, ir::layout::NCHW), id};
}

ir::Tensor Scale(ir::Graph& g, const std::string& id, float value) {
  ir::Tensor t{ir::DataType::Float32, ir::Shape({1}, ir::layout::C), id};
  g.operators.emplace_back(ir::FloatVecConstant{.values = {value}, .output = t});
  return t;
}

ir::Graph DomainWalk() {
  ir::Graph g;
  g.operators.emplace_back(ir::Var{.output = Eight("x")});
  g.operators.emplace_back(ir::Var{.output = Eight("y")});
  g.quantization_params["x"] = {{0.05f, 3}};
  g.quantization_params["y"] = {{0.02f, 1}};
  g.operators.emplace_back(ir::AvgPooling2d{.input = Eight("x"), .output = Eight("p")});
  g.operators.emplace_back(ir::Requantize{.input = Eight("p"),
                                          .input_scale = Scale(g, "rs", 0.05f),
                                          .output_scale = Scale(g, "ro", 0.001f),
                                          .output = Eight("pooled")});
  ir::QuantizedConv2d conv;
  conv.input = Eight("x");
  conv.output = Eight("c", ir::DataType::Int32);
  g.operators.emplace_back(conv);
  g.operators.emplace_back(ir::Requantize{.input = Eight("c", ir::DataType::Int32),
                                          .input_scale = Scale(g, "cs", 0.5f),
                                          .output_scale = Scale(g, "co", 0.004f),
                                          .output = Eight("cr", ir::DataType::Int32)});
  g.operators.emplace_back(ir::Clip{.min = 0,
                                    .max = 255,
                                    .input = Eight("cr", ir::DataType::Int32),
                                    .output = Eight("cc", ir::DataType::Int32)});
  g.operators.emplace_back(
      ir::Cast{.input = Eight("cc", ir::DataType::Int32), .output = Eight("convolved")});
  g.operators.emplace_back(ir::QuantizedAdd{.lhs = Eight("convolved"),
                                            .rhs = Eight("y"),
                                            .lhs_scale = Scale(g, "ls", 0.004f),
                                            .rhs_scale = Scale(g, "rhs", 0.02f),
                                            .output_scale = Scale(g, "as", 0.01f),
                                            .output = Eight("sum")});
  g.operators.emplace_back(
      ir::Concatenate{.inputs = {Eight("pooled"), Eight("convolved")}, .output = Eight("k")});
  g.operators.emplace_back(
      ir::OutputNode{.outputs = {Eight("pooled"), Eight("convolved"), Eight("sum"), Eight("k")}});
  return g;
}

// What the oracle counts as a refusal. A failed check of the quantizer that spoke of a node
// ("Could not find Q parameters for node n3") once counted as one, so a network that failed
// calibration passed.
TEST(OracleRefusal, IsAnErrorNamingTheNodeItRefuses) {
  const std::vector<std::string> ids = {"x", "n1_conv", "n3"};
  const struct {
    const char* name;
    std::exception_ptr error;
    bool refusal;
  } cases[] = {
      {"target refusal naming the node",
       std::make_exception_ptr(std::invalid_argument(
           "Target SimulatorBf16 cannot compile network 'net': node 'n3' (UpsamplingFp) samples")),
       true},
      {"error speaking of a node kind",
       std::make_exception_ptr(std::runtime_error("Unexpected node nyra::ir::ReLU: no form")),
       true},
      {"documented check naming the node quoted",
       std::make_exception_ptr(std::runtime_error(
           "Check failed: n.input.type != ir::DataType::BrainFloat16 BF16 group conv not "
           "supported yet: node 'n1_conv' has groups 4 of 64 channels")),
       true},
      {"failed check speaking of a node",
       std::make_exception_ptr(std::runtime_error(
           "Check failed: q_params.count(from) Could not find Q parameters for node n3")),
       false},
      {"failed assertion speaking of a node",
       std::make_exception_ptr(std::runtime_error("Assert failed: node < 3 node n3")), false},
      {"internal check naming the node",
       std::make_exception_ptr(std::logic_error("Check failed: ok node 'n3'")), false},
      {"error naming no node", std::make_exception_ptr(std::runtime_error("Out of memory")), false},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(IsRefusal(e, ids), c.refusal) << c.name;
    }
  }
}

TEST(OracleCoarsestStep, IsTheCoarsestDomainUpToAConvolution) {
  const struct {
    const char* output;
    double step;
  } kCases[] = {
      {"pooled", 0.05},      // the pool kept x's domain
      {"convolved", 0.004},  // not x's: the convolution ends the walk
      {"sum", 0.02},         // the addition's operand y
      {"k", 0.05},           // the coarser of the concatenated values
  };
  const ir::Graph g = DomainWalk();
  for (const auto& c : kCases) {
    EXPECT_NEAR(CoarsestStep(g, c.output), c.step, 1e-9) << c.output;
  }
}

// The rounding of a convolution's inputs reaches its result through the weights: a step of x
// (0.05) times the root of the largest channel's sum of squared weights, channel 1's
// 0.02 * sqrt(6^2 + 8^2) = 0.2, is 0.01, ten steps of a ReLU result of step 0.001, whose values
// lie mostly at 0 (a 1x1 convolution of eight channels ended 7.3 of its own steps off float32
// with every node within one step of its input's rounding). A result whose own step is the
// larger keeps it; weights without constants or of counts that fit no channel add nothing.
TEST(OracleCoarsestStep, CountsWhatAStepOfTheLastConvolutionsInputsMovesItBy) {
  const struct {
    const char* name;
    std::vector<std::int8_t> weights;
    std::vector<float> weight_scales;
    float output_scale;
    double step;
  } kCases[] = {
      {"FinerThanTheInputsReach", {3, 4, 6, 8}, {0.01F, 0.02F}, 0.001F, 0.01},
      {"OneScaleForBothChannels", {3, 4, 6, 8}, {0.02F}, 0.001F, 0.01},
      {"CoarserThanTheInputsReach", {3, 4, 6, 8}, {0.01F, 0.02F}, 0.04F, 0.04},
      {"ScalesThatFitNoChannel", {3, 4, 6, 8}, {0.01F, 0.02F, 0.03F}, 0.001F, 0.001},
  };
  for (const auto& c : kCases) {
    ir::Graph g;
    g.operators.emplace_back(ir::Var{.output = Eight("x")});
    g.quantization_params["x"] = {{0.05f, 3}};
    const ir::Tensor w{ir::DataType::Int8, ir::Shape({2, 2, 1, 1}, ir::layout::OIHW), "w"};
    g.operators.emplace_back(ir::Int8VecConstant{.values = c.weights, .output = w});
    const ir::Tensor ws{
        ir::DataType::Float32,
        ir::Shape({static_cast<std::int32_t>(c.weight_scales.size())}, ir::layout::C), "ws"};
    g.operators.emplace_back(ir::FloatVecConstant{.values = c.weight_scales, .output = ws});
    ir::QuantizedConv2d conv;
    conv.input = Eight("x");
    conv.weight = w;
    conv.input_scale = Scale(g, "is", 0.05f);
    conv.weight_scale = ws;
    conv.output = Eight("c", ir::DataType::Int32);
    g.operators.emplace_back(conv);
    g.operators.emplace_back(ir::BiasAdd{.data = Eight("c", ir::DataType::Int32),
                                         .output = Eight("b", ir::DataType::Int32)});
    g.operators.emplace_back(ir::Requantize{.input = Eight("b", ir::DataType::Int32),
                                            .input_scale = Scale(g, "cs", 0.001f),
                                            .output_scale = Scale(g, "co", c.output_scale),
                                            .output = Eight("cr", ir::DataType::Int32)});
    g.operators.emplace_back(
        ir::Cast{.input = Eight("cr", ir::DataType::Int32), .output = Eight("y")});
    g.operators.emplace_back(ir::OutputNode{.outputs = {Eight("y")}});
    EXPECT_NEAR(CoarsestStep(g, "y"), c.step, 1e-9) << c.name;
  }
}

// Appends a 1x1 convolution of two channels of `input` (its domain's step `input_step`), with
// `weights` (two a channel) in steps of 0.02, its bias sum and the cast chain to the 8-bit
// `output` of step `output_step`.
void AddConvolution(ir::Graph& g, const std::string& input, float input_step,
                    const std::vector<std::int8_t>& weights, const std::string& output,
                    float output_step) {
  const ir::Tensor w{ir::DataType::Int8, ir::Shape({2, 2, 1, 1}, ir::layout::OIHW), output + "_w"};
  g.operators.emplace_back(ir::Int8VecConstant{.values = weights, .output = w});
  ir::QuantizedConv2d conv;
  conv.input = Eight(input);
  conv.weight = w;
  conv.input_scale = Scale(g, output + "_is", input_step);
  conv.weight_scale = Scale(g, output + "_ws", 0.02f);
  conv.output = Eight(output + "_c", ir::DataType::Int32);
  g.operators.emplace_back(conv);
  g.operators.emplace_back(ir::BiasAdd{.data = Eight(output + "_c", ir::DataType::Int32),
                                       .output = Eight(output + "_b", ir::DataType::Int32)});
  g.operators.emplace_back(ir::Requantize{.input = Eight(output + "_b", ir::DataType::Int32),
                                          .input_scale = Scale(g, output + "_cs", 0.001f),
                                          .output_scale = Scale(g, output + "_co", output_step),
                                          .output = Eight(output + "_r", ir::DataType::Int32)});
  g.operators.emplace_back(
      ir::Cast{.input = Eight(output + "_r", ir::DataType::Int32), .output = Eight(output)});
}

// The inputs of the output's convolution carry the error of their own way: a ReLU6 result a
// whose step is finer than what a step of its inputs moves it by (0.05 * 0.02 * sqrt(6^2 + 8^2)
// = 0.01) is that far off on a sound road, and the convolution reading it moves y by a's
// coarsest step times its own weights' reach, 0.01 * 0.02 * sqrt(3^2 + 4^2) = 0.001 (a 1x1
// convolution of one channel after a ReLU6 convolution, every node within 0.7 of its own steps
// of float32 computed from the road's own input, ended 3.9 of the coarsest step off). Where a's
// own step or y's is the larger, it counts. Only a chain of convolutions carries the error on: a
// max pool of a passes it in its own domain, a step of which moves y by 0.0005 * 0.1.
TEST(OracleCoarsestStep, CountsTheErrorTheLastConvolutionsInputsCarry) {
  const struct {
    const char* name;
    float a_step;
    float y_step;
    bool pooled;
    double step;
  } kCases[] = {
      {"InputsFinerThanTheirInputsReach", 0.0005F, 0.0002F, false, 0.001},
      {"InputsCoarserThanTheirInputsReach", 0.04F, 0.0002F, false, 0.004},
      {"OutputCoarserThanTheInputsReach", 0.0005F, 0.003F, false, 0.003},
      {"InputsPooledFromAFinerConvolution", 0.0005F, 0.0002F, true, 0.0002},
  };
  for (const auto& c : kCases) {
    ir::Graph g;
    g.operators.emplace_back(ir::Var{.output = Eight("x")});
    g.quantization_params["x"] = {{0.05f, 3}};
    AddConvolution(g, "x", 0.05f, {3, 4, 6, 8}, "a", c.a_step);
    if (c.pooled) {
      g.operators.emplace_back(ir::MaxPool2d{.input = Eight("a"), .output = Eight("p")});
    }
    AddConvolution(g, c.pooled ? "p" : "a", c.a_step, {3, 4, 0, 1}, "y", c.y_step);
    g.operators.emplace_back(ir::OutputNode{.outputs = {Eight("y")}});
    EXPECT_NEAR(CoarsestStep(g, "y"), c.step, 1e-9) << c.name;
  }
}

// A LayerNorm of one row as the bf16 roads compute it (bf16 inputs and gains, no bias): the
// centre and the variance by the MAC model, every step rounded to bf16.
std::vector<double> Bf16LayerNorm(const std::vector<float>& x, const std::vector<float>& weight) {
  using brain_float::bf16;
  const std::size_t width = x.size();
  const ir::Shape shape({1, 1, 1, static_cast<std::int32_t>(width)}, ir::layout::NCHW);
  std::vector<bf16> in, centred(width), squares(width);
  for (float v : x) in.emplace_back(v, true);
  bf16 mean, variance;
  brain_float::Mean(&mean, in.data(), shape);
  for (std::size_t i = 0; i < width; ++i) {
    centred[i] = in[i] - mean;
    squares[i] = centred[i] * centred[i];
  }
  brain_float::Mean(&variance, squares.data(), shape);
  const bf16 deviation = brain_float::sqrt(variance + bf16(1e-5f, true));
  std::vector<double> y;
  for (std::size_t i = 0; i < width; ++i) {
    y.push_back(static_cast<float>(centred[i] / deviation * bf16(weight[i], true)));
  }
  return y;
}

// The float32 LayerNorm of one row (no bias).
std::vector<double> Float32LayerNorm(const std::vector<float>& x,
                                     const std::vector<float>& weight) {
  double mean = 0.0, variance = 0.0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (float v : x) variance += (v - mean) * (v - mean);
  variance /= static_cast<double>(x.size());
  std::vector<double> y;
  for (std::size_t i = 0; i < x.size(); ++i) {
    y.push_back((x[i] - mean) / std::sqrt(variance + 1e-5) * weight[i]);
  }
  return y;
}

// The bf16 centre's own error, which no move of the operands shows the float32 road, is within
// the allowance at every element: the bf16 LayerNorm of each row is off float32 by no more than
// the allowance plus the fixed bound (0.06 of the largest output). Rows whose centre is far
// from their spread need the allowance; a row centred on zero has none. Values and gains are
// bf16 values, so that no input rounding adds to the centre's error.
TEST(OracleLayerNormCentre, CoversTheBf16CentresError) {
  const struct Case {
    const char* name;
    std::vector<float> x;
    std::vector<float> weight;
    bool needs_allowance;  // off float32 by more than the fixed bound
  } kCases[] = {
      // Like the reproducer's row (two outputs of wide linears, 0.866 and 0.826): 0.04 apart,
      // their centre half a bf16 step off.
      {"two features a tenth of their spread from a half step",
       {0.6171875f, 0.57421875f},
       {1.0f, 1.0f},
       true},
      {"two features centred on zero", {-0.5f, 0.5f}, {1.25f, 0.75f}, false},
      {"eight features near zero",
       {0.5f, -0.25f, 0.75f, -1.0f, 0.125f, 0.375f, -0.625f, 0.875f},
       {1.0f, 1.125f, 0.875f, 1.0f, 1.25f, 0.75f, 1.0f, 1.0f},
       false},
      // 25 of 4 and 23 of 4.03125 (one step of bf16 at 4): a centre 0.48 steps above 4, and a
      // weight bf16(1/48) = 0.020874 that moves it past the half step.
      {"48 features of one step's spread at 4", {}, std::vector<float>(48, 1.0f), true},
  };
  for (Case c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.x.empty()) {
      for (int i = 0; i < 48; ++i) c.x.push_back(i < 25 ? 4.0f : 4.03125f);
    }
    const std::vector<double> got = Bf16LayerNorm(c.x, c.weight);
    const std::vector<double> want = Float32LayerNorm(c.x, c.weight);
    const std::vector<double> allowed = LayerNormCentreAllowances(c.x, c.weight);
    ASSERT_EQ(allowed.size(), c.x.size());
    double largest = 0.0, worst = 0.0, most_allowed = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      largest = std::max(largest, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(got[i] - want[i]));
      most_allowed = std::max(most_allowed, allowed[i]);
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_LE(std::fabs(got[i] - want[i]), allowed[i] + 0.06 * largest)
          << "element " << i << ": bf16 " << got[i] << ", float32 " << want[i];
    }
    EXPECT_EQ(worst > 0.06 * largest, c.needs_allowance) << "worst " << worst;
    if (!c.needs_allowance) {
      EXPECT_LT(most_allowed, 0.01 * largest);
    }
  }
}

// A LayerNorm's input comes with an error of its own, each value up to the move given: every
// float32 LayerNorm of an input moved so, at the corners of the box of moves and at points
// inside it, is within the allowance of the unmoved one at every element. A row of nearly equal
// values (the reproducer's two outputs of a linear, 0.023575 and 0.023457, which the bf16 roads
// took as 0.023926 and 0.024780) needs more than the fixed bound; a row of unit spread, moved by
// the rounding of its values, needs little; no move, or one feature, none at all.
TEST(OracleLayerNormInput, CoversEveryInputWithinTheMove) {
  const struct Case {
    const char* name;
    std::vector<float> x;
    std::vector<float> weight;
    double move;
    std::vector<float> road;  // an input a bf16 road took, within the move
    bool needs_allowance;     // somewhere more than the fixed bound (0.06 of the largest)
  } kCases[] = {
      {"two nearly equal features",
       {0.023575f, 0.023457f},
       {1.0f, 1.0f},
       0.0035,
       {0.023926f, 0.024780f},
       true},
      {"two features a tenth of the move apart",
       {0.5f, 0.50035f},
       {1.25f, 0.75f},
       0.0035,
       {},
       true},
      {"eight features of unit spread moved by their rounding",
       {0.5f, -0.25f, 0.75f, -1.0f, 0.125f, 0.375f, -0.625f, 0.875f},
       {1.0f, 1.125f, 0.875f, 1.0f, 1.25f, 0.75f, 1.0f, 1.0f},
       1.0 / 512.0,
       {},
       false},
      {"five features far from zero moved by a hundredth of their spread",
       {3.0f, 3.5f, 2.75f, 3.25f, 2.5f},
       {1.0f, 0.5f, 1.5f, 1.0f, 1.0f},
       0.0035,
       {},
       false},
      // Each centred value is tied to the spread it is divided by: moving the two values by a
      // sixtieth of their distance moves the outputs by far less than that distance allows.
      {"two features far apart moved by a sixtieth of their distance",
       {0.3f, 0.5f},
       {1.0f, 1.0f},
       0.0035,
       {},
       false},
      {"the new reproducer's row moved by its input's move",
       {-0.564606f, -0.608781f},
       {0.79f, 0.87f},
       0.0166238,
       {},
       true},
      {"three features, one at the mean, moved by a third of their spread",
       {0.02f, 0.025f, 0.03f},
       {1.0f, 1.0f, 1.0f},
       0.0015,
       {},
       true},
      {"four features in two close pairs",
       {0.1f, 0.1003f, -0.2f, -0.2004f},
       {1.0f, 0.5f, 1.5f, 1.0f},
       0.002,
       {},
       false},
      {"no move", {0.1f, 0.1001f, 0.3f}, {1.0f, 1.0f, 1.0f}, 0.0, {}, false},
      {"one feature", {0.7f}, {1.0f}, 0.01, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t width = c.x.size();
    const std::vector<double> allowed = LayerNormInputAllowances(c.x, c.weight, c.move);
    ASSERT_EQ(allowed.size(), width);
    const std::vector<double> want = Float32LayerNorm(c.x, c.weight);
    double largest = 0.0, most_allowed = 0.0;
    for (std::size_t i = 0; i < width; ++i) {
      largest = std::max(largest, std::fabs(want[i]));
      most_allowed = std::max(most_allowed, allowed[i]);
    }
    std::vector<std::vector<float>> moved;
    for (std::uint32_t corner = 0; corner < (1u << width); ++corner) {
      std::vector<float>& m = moved.emplace_back(c.x);
      for (std::size_t i = 0; i < width; ++i) {
        m[i] += static_cast<float>((corner >> i & 1u) != 0 ? c.move : -c.move);
      }
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> within(-c.move, c.move);
    for (int k = 0; k < 64; ++k) {
      std::vector<float>& m = moved.emplace_back(c.x);
      for (float& v : m) v += static_cast<float>(within(rng));
    }
    if (!c.road.empty()) moved.push_back(c.road);
    for (const std::vector<float>& m : moved) {
      const std::vector<double> got = Float32LayerNorm(m, c.weight);
      for (std::size_t i = 0; i < width; ++i) {
        ASSERT_LE(std::fabs(got[i] - want[i]), allowed[i] + 1e-9)
            << "element " << i << " of the row moved to " << m[i];
      }
    }
    EXPECT_EQ(most_allowed > 0.06 * std::max(largest, 1e-3), c.needs_allowance)
        << "allowed " << most_allowed << " of a largest output " << largest;
    if (c.move == 0.0 || width == 1) {
      EXPECT_EQ(most_allowed, 0.0);
    }
  }
}

// A LayerNorm's values, each allowed to be off by its own amount, carried through the two
// linears after it: at the LayerNorm itself, a graph output, the carried allowance is its own;
// after the first linear of weight W1 it is, per row, the sum over the features of |W1| times
// the allowance, the most that moving the row anywhere within its allowances moves a column by
// (the reproducer's two features of the LayerNorm, moved within its allowance, spread over 192
// columns); after the second, the same of W2 W1. Rows with no allowance carry none.
TEST(OracleCarriedAllowances, AreTheLargestMoveOfEveryLaterOutput) {
  const struct Case {
    const char* name;
    std::int32_t tokens, features;
    std::vector<double> allowed;  // per feature, repeated in every row and scaled by row + 1
  } kCases[] = {
      {"two features", 3, 2, {0.3, 0.05}},
      {"five features", 2, 5, {0.01, 0.0, 0.2, 0.04, 0.003}},
      {"one feature", 2, 1, {0.1}},
      {"no allowance", 2, 3, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const NetRecipe recipe = FromText("family transformer\nseed 11\ninput 1 " +
                                      std::to_string(c.tokens) + " " + std::to_string(c.features) +
                                      "\nlayernorm in=0\nlinear in=1 c=4\nlinear in=2 c=3\n"
                                      "outputs 1 2 3\n");
    const ir::Module mod = Build(recipe);
    std::map<std::string, const std::vector<float>*> constants;
    std::string norm;
    std::vector<std::string> weights;
    for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
      if (const auto* k = node.get<ir::FloatVecConstant>()) constants[k->output.id] = &k->values;
      if (const auto* n = node.get<ir::LayerNorm>()) norm = n->output.id;
      if (const auto* m = node.get<ir::MatMul>()) weights.push_back(m->data.id);
    }
    ASSERT_FALSE(norm.empty());
    ASSERT_EQ(weights.size(), 2u);
    const std::size_t d = static_cast<std::size_t>(c.features);
    const std::size_t rows = static_cast<std::size_t>(c.tokens);
    // Per row: the first linear's columns and the second's, each as weights over the features.
    const std::vector<float>& w1 = *constants.at(weights[0]);
    const std::vector<float>& w2 = *constants.at(weights[1]);
    std::vector<std::vector<double>> through(3);
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t f = 0; f < d; ++f) through[1].push_back(w1[k * d + f]);
    }
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t f = 0; f < d; ++f) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 4; ++k)
          sum += static_cast<double>(w2[j * 4 + k]) * w1[k * d + f];
        through[2].push_back(sum);
      }
    }
    for (std::size_t f = 0; f < d; ++f) {
      for (std::size_t g = 0; g < d; ++g) through[0].push_back(f == g ? 1.0 : 0.0);
    }
    CarriedAllowance a{d, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t f = 0; f < d; ++f) a.allowed.push_back(c.allowed[f] * (r + 1.0));
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(rows * d);
    for (float& v : x) v = u(rng);
    const std::vector<std::vector<double>> carried = CarriedAllowances(mod, {x}, {{norm, a}});
    ASSERT_EQ(carried.size(), 3u);
    for (std::size_t o = 0; o < 3; ++o) {
      const std::size_t columns = through[o].size() / d;
      ASSERT_EQ(carried[o].size(), rows * columns) << "output " << o;
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = 0; k < columns; ++k) {
          double want = 0.0;
          for (std::size_t f = 0; f < d; ++f) {
            want += std::fabs(through[o][k * d + f]) * a.allowed[r * d + f];
          }
          EXPECT_NEAR(carried[o][r * columns + k], want, 1e-5 * (1.0 + want))
              << "output " << o << ", row " << r << ", column " << k;
        }
      }
    }
  }
}

// What LayerNormInputAllowances allows beyond its first order, what later nodes carry on:
// never more than the allowance, about 0 in a row whose spread is far above the move (the
// nudged run passes its first order on), most of it in a row whose spread is near the move.
TEST(OracleLayerNormInputExcess, IsWhatLiesBeyondTheFirstOrder) {
  const struct Case {
    const char* name;
    std::vector<float> x;
    double move;
    bool left;  // an excess of more than a tenth of the allowance somewhere
  } kCases[] = {
      {"two nearly equal features", {0.023575f, 0.023457f}, 0.0035, true},
      {"three features, one at the mean, moved by a third of their spread",
       {0.02f, 0.025f, 0.03f},
       0.0015,
       true},
      {"eight features of unit spread moved by their rounding",
       {0.5f, -0.25f, 0.75f, -1.0f, 0.125f, 0.375f, -0.625f, 0.875f},
       1.0 / 512.0,
       false},
      {"sixty-four features of a ramp moved by their rounding", {}, 1.0 / 512.0, false},
      {"no move", {0.1f, 0.1001f, 0.3f}, 0.0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = c.x;
    if (x.empty()) {
      for (int i = 0; i < 64; ++i) x.push_back(static_cast<float>(i - 31) / 32.0f);
    }
    const std::vector<float> weight(x.size(), 1.25f);
    const std::vector<double> allowed = LayerNormInputAllowances(x, weight, c.move);
    const std::vector<double> excess = LayerNormInputExcess(x, weight, c.move);
    ASSERT_EQ(excess.size(), allowed.size());
    bool left = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_GE(excess[i], 0.0);
      EXPECT_LE(excess[i], allowed[i]);
      left |= excess[i] > 0.1 * allowed[i] && allowed[i] > 0.0;
    }
    EXPECT_EQ(left, c.left);
  }
}

// The bf16 attention of one query row, computed as the roads document it from the row's dot
// products q . k_j and the values v_j of one column: S_j = bf16(bf16(q . k_j) x bf16(1/sqrt(D))),
// M their maximum, e_j = exp(S_j - M), r = inv(bf16(sum of the e_j by the MAC array)),
// p_j = bf16(r e_j), the result bf16(sum of p_j v_j by the MAC array). `stretch` multiplies
// each exponential's operand, `scale` the reciprocal: 1 for the documented arithmetic, other
// values for a faulty softmax.
double DocumentedAttention(const std::vector<double>& dots, int dim, const std::vector<float>& v,
                           double stretch = 1.0, double scale = 1.0) {
  using brain_float::bf16;
  const bf16 c(static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim))), true);
  const std::size_t n = dots.size();
  std::vector<bf16> s(n), e(n), p(n), ones(n, bf16(1.0f, true)), values(n);
  for (std::size_t j = 0; j < n; ++j) {
    s[j] = std::isfinite(dots[j]) ? bf16(static_cast<float>(dots[j]), true) * c
                                  : brain_float::BF16_MINUS_INFINITY;
    values[j] = bf16(v[j], true);
  }
  const bf16 m = brain_float::Max(s.data(), n);
  for (std::size_t j = 0; j < n; ++j) {
    const bf16 d = s[j] - m;
    e[j] = brain_float::exp(stretch == 1.0 ? d : bf16(static_cast<float>(d) * stretch, true));
  }
  const int size = static_cast<int>(n);
  float sum = 0.0f, o = 0.0f;
  brain_float::MatMul(&sum, e.data(), ones.data(), 1, size, 1, size, 1, 1, {}, {1, 1});
  const bf16 r =
      bf16(static_cast<float>(brain_float::inv(bf16(sum, true))) * static_cast<float>(scale), true);
  for (std::size_t j = 0; j < n; ++j) p[j] = r * e[j];
  brain_float::MatMul(&o, p.data(), values.data(), 1, size, 1, size, 1, 1, {}, {1, 1});
  return static_cast<float>(bf16(o, true));
}

// The float32 attention of the same row: the softmax of the scaled dots, weighing the values.
double Float32Attention(const std::vector<double>& dots, int dim, const std::vector<float>& v) {
  const double f = 1.0f / std::sqrt(static_cast<float>(dim));
  double top = -INFINITY, sum = 0.0, o = 0.0;
  for (double d : dots) top = std::max(top, d * f);
  for (std::size_t j = 0; j < dots.size(); ++j) {
    const double p = std::isfinite(dots[j]) ? std::exp(dots[j] * f - top) : 0.0;
    sum += p;
    o += p * v[j];
  }
  return o / sum;
}

// Hand-made rows of scores: the documented bf16 chain stays within the row's bound in every
// column; a softmax that scales the reciprocal by 1.04 goes past it in every row, one that
// stretches the exponentials' operands by a quarter (a log2(e) of 1.8) where the differences to
// the maximum are large against the scores' own rounding.
TEST(OracleAttentionBound, HoldsTheDocumentedSoftmaxAndCatchesAFaultyOne) {
  const double kInf = INFINITY;
  const struct Case {
    const char* name;
    std::vector<double> dots;
    int dim;
    bool stretch_caught, scale_caught;
  } kCases[] = {
      {"one dominant score", {40.0, 2.0, -3.0, 1.0, 0.5, -1.5, 2.5, 0.25}, 8, false, true},
      {"a flat row", {0.1, 0.12, 0.09, 0.11, 0.1, 0.08, 0.13, 0.1}, 8, false, true},
      {"large scores", {60.0, 52.0, 47.5, 41.0, 58.5, 30.0, 55.25, 49.0}, 8, false, true},
      // The scaled scores lie near 16, where a bf16 step is 0.125: the maximum's own rounding
      // shifts every difference to it alike, their roundings do not.
      {"a row where rounding the maximum matters",
       {45.3, 45.1, 44.9, 44.7, 45.25, 44.6, 45.05, 44.95},
       8,
       false,
       true},
      {"masked positions", {3.0, -kInf, 1.0, -kInf, 2.0, -kInf, 0.5, -kInf}, 8, true, true},
      {"a head of 64", {12.0, 30.5, -4.0, 25.0, 29.75, 18.0, 31.0, 7.5}, 64, true, true},
  };
  const std::vector<std::vector<float>> kColumns = {
      {1.5f, -2.25f, 0.75f, 3.0f, -0.5f, 1.25f, -3.5f, 2.0f},
      {0.125f, 0.25f, -0.375f, 4.0f, 0.5f, -0.0625f, 1.0f, -1.0f},
      {2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SoftmaxRowBound row = BoundSoftmaxRow(c.dots, c.dim);
    ASSERT_EQ(row.relative.size(), c.dots.size());
    bool stretch_caught = false, scale_caught = false;
    for (const std::vector<float>& v : kColumns) {
      const std::vector<double> values(v.begin(), v.end());
      const double allowed = AttentionAllowance(row, values);
      const double want = Float32Attention(c.dots, c.dim, v);
      const double got = DocumentedAttention(c.dots, c.dim, v);
      EXPECT_LE(std::fabs(got - want), allowed) << "values " << v[0] << " ...";
      stretch_caught |= std::fabs(DocumentedAttention(c.dots, c.dim, v, 1.25) - want) > allowed;
      scale_caught |= std::fabs(DocumentedAttention(c.dots, c.dim, v, 1.0, 1.04) - want) > allowed;
    }
    EXPECT_EQ(stretch_caught, c.stretch_caught);
    EXPECT_EQ(scale_caught, c.scale_caught);
  }
}

// The allowances of a LayerNorm of 2 to 96 features followed through a linear, a GELU and a
// linear, without a run per feature: at the LayerNorm and after the first linear, per row and
// column, the sum over the features of |W| times the allowance, as CarriedAllowances measures
// it one feature at a time; after the second linear at least that (the followed bound takes
// each layer's worst case on its own, the runs the composite's); a module with a node they do
// not follow gives none.
TEST(OracleFollowedAllowances, AreWhatEachFeaturesMoveAddsUpTo) {
  const struct Case {
    const char* name;
    std::int32_t tokens, features;
  } kCases[] = {
      {"two features", 3, 2},
      {"seventeen features", 2, 17},
      {"ninety-six features", 2, 96},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const NetRecipe recipe = FromText("family transformer\nseed 11\ninput 1 " +
                                      std::to_string(c.tokens) + " " + std::to_string(c.features) +
                                      "\nlayernorm in=0\nlinear in=1 c=4\ngelu in=2\n"
                                      "linear in=3 c=3\noutputs 1 2 4\n");
    const ir::Module mod = Build(recipe);
    std::string norm;
    for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
      if (const auto* n = node.get<ir::LayerNorm>()) norm = n->output.id;
    }
    ASSERT_FALSE(norm.empty());
    const std::size_t d = static_cast<std::size_t>(c.features);
    CarriedAllowance a{d, {}};
    for (std::size_t e = 0; e < d * static_cast<std::size_t>(c.tokens); ++e) {
      a.allowed.push_back(1e-3 * static_cast<double>(e % 7 + 1));
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(a.allowed.size());
    for (float& v : x) v = u(rng);
    const std::vector<std::vector<double>> carried = CarriedAllowances(mod, {x}, {{norm, a}});
    const auto followed = FollowedAllowances(mod, {x}, {{norm, a.allowed}});
    ASSERT_TRUE(followed.has_value());
    ASSERT_EQ(followed->size(), carried.size());
    for (std::size_t o = 0; o < carried.size(); ++o) {
      ASSERT_EQ((*followed)[o].size(), carried[o].size()) << "output " << o;
      for (std::size_t e = 0; e < carried[o].size(); ++e) {
        // Exact up to the runs' float32 roundings through the linears; through the GELU the
        // largest slope within the allowance, at least the move a run measures.
        EXPECT_GE((*followed)[o][e], carried[o][e] * (1.0 - 1e-3) - 1e-6)
            << "output " << o << ", element " << e;
        if (o == 2) continue;
        EXPECT_LE((*followed)[o][e], carried[o][e] * 1.05 + 1e-6)
            << "output " << o << ", element " << e;
      }
    }
  }
  const NetRecipe convolved = FromText(
      "family cnn\nseed 5\ninput 1 3 8 8\nconv in=0 c=4 k=3 s=1 p=1 d=1 g=1 act=none\noutputs 1\n");
  EXPECT_FALSE(FollowedAllowances(Build(convolved), {std::vector<float>(192, 0.5f)}, {{"n1", {}}})
                   .has_value());
}

// The tabulated activations of a float32 module, each applied to an input of values near zero,
// in the middle and past the tables' ranges, as graph output 0 and upsampled as output 1: the
// move of output 0 is the table's miss at each value, |T(bf16(x)) - f(x)|, and output 1 carries
// those of the values it repeats. At 0 the move is the documented offset of the table's pair 32
// (f(0) is 0, the sigmoid's 0.5). An activation that no table computes moves nothing.
struct TableMoveCase {
  const char* name;
  std::function<void(std::vector<ir::NodeVariant>&, const ir::Tensor&, const ir::Tensor&)> add;
  const brain_float::PwLaBase* table;  // nullptr: no table
  double (*f)(double);
  double at_zero;  // the table's offset at 0, its pair 32's, against f(0)
};

class OracleTableMoves : public ::testing::TestWithParam<TableMoveCase> {};

TEST_P(OracleTableMoves, AreTheTablesMissesCarriedOn) {
  const TableMoveCase& c = GetParam();
  const auto tensor = [](const std::string& id, std::int32_t h, std::int32_t w) {
    return ir::Tensor{ir::DataType::Float32, ir::Shape({1, 1, h, w}, ir::layout::NCHW), id};
  };
  const ir::Tensor x = tensor("x", 1, 8), a = tensor("a", 1, 8), u = tensor("u", 2, 16);
  ir::Graph g;
  g.operators.emplace_back(ir::Var{.output = x});
  c.add(g.operators, x, a);
  g.operators.emplace_back(ir::UpsamplingFp{a, "nearest_neighbor", "asymmetric", u});
  g.operators.emplace_back(ir::OutputNode{{a, u}});
  ir::Module mod;
  mod.functions["net"] = g;
  const std::vector<float> values = {0.0f, 0.0003f, -0.0003f, 0.02f, -0.5f, 1.0f, -3.0f, 9.0f};
  const std::vector<std::vector<double>> moves = TableMoves(mod, {values});
  ASSERT_EQ(moves.size(), 2u);
  ASSERT_EQ(moves[0].size(), values.size());
  ASSERT_EQ(moves[1].size(), 32u);
  for (std::size_t e = 0; e < values.size(); ++e) {
    const double miss =
        c.table == nullptr
            ? 0.0
            : std::fabs(static_cast<float>((*c.table)(brain_float::bf16(values[e], true))) -
                        c.f(values[e]));
    EXPECT_NEAR(moves[0][e], miss, 2e-6) << "x = " << values[e];
  }
  for (std::size_t e = 0; e < 32; ++e) {
    EXPECT_EQ(moves[1][e], moves[0][e % 16 / 2]) << "upsampled element " << e;
  }
  EXPECT_EQ(moves[0][0], c.at_zero);
}

const brain_float::GELUPwLa kGeluTable;
const brain_float::SiLuPwLa kSiluTable;
const brain_float::SigmoidPwLa kSigmoidTable;
const brain_float::HSwishPwLa kHSwishTable;

const TableMoveCase kTableMoveCases[] = {
    {"SiLU",
     [](std::vector<ir::NodeVariant>& nodes, const ir::Tensor& in, const ir::Tensor& out) {
       nodes.emplace_back(ir::SiLUFp{in, out});
     },
     &kSiluTable, [](double v) { return v / (1.0 + std::exp(-v)); }, 0.00244140625},
    // The float32 road's GELU is the tanh form.
    {"GELU",
     [](std::vector<ir::NodeVariant>& nodes, const ir::Tensor& in, const ir::Tensor& out) {
       nodes.emplace_back(ir::GELU{in, out});
     },
     &kGeluTable,
     [](double v) { return 0.5 * v * (1.0 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))); },
     0.00152587890625},
    {"Sigmoid",
     [](std::vector<ir::NodeVariant>& nodes, const ir::Tensor& in, const ir::Tensor& out) {
       nodes.emplace_back(ir::Sigmoid{in, out});
     },
     &kSigmoidTable, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }, 0.0},
    {"HardSwish",
     [](std::vector<ir::NodeVariant>& nodes, const ir::Tensor& in, const ir::Tensor& out) {
       nodes.emplace_back(ir::HSwishFp{in, out});
     },
     &kHSwishTable, [](double v) { return v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0; },
     0.0004062652587890625},
    {"ReLU",
     [](std::vector<ir::NodeVariant>& nodes, const ir::Tensor& in, const ir::Tensor& out) {
       nodes.emplace_back(ir::ReLU{in, out});
     },
     nullptr, [](double v) { return std::max(v, 0.0); }, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Table, OracleTableMoves, ::testing::ValuesIn(kTableMoveCases),
                         [](const ::testing::TestParamInfo<TableMoveCase>& info) {
                           return std::string(info.param.name);
                         });

// An average pool's result keeps its input's domain, and a hard swish's result takes at least
// the scale 6/255: an int8 output after such a fixed domain may also be off by twice what
// moving each value of it by one step moves float32 by (the allowance below, over the largest
// float32 value of output 0). A network without one allows nothing more. Means of the unit-size
// input over a wide plane spread over a few steps, and the convolution reading them mostly reads
// their rounding: the allowance is most of the output. Means of a small plane spread over many
// steps: the allowance stays small and a road that returns zeros or its values in the wrong places
// still fails.
struct FixedDomainCase {
  const char* name;
  const char* text;
  double least;
  double most;
  bool wrong_roads_fail;
};

class OracleFixedDomainBound : public ::testing::TestWithParam<FixedDomainCase> {};

TEST_P(OracleFixedDomainBound, FollowsTheirRounding) {
  const FixedDomainCase& c = GetParam();
  const Int8Reference r = Int8ReferenceOf(FromText(c.text));
  ASSERT_FALSE(r.float32.empty());
  ASSERT_EQ(r.domains.size(), r.float32.size());
  const std::vector<float>& want = r.float32[0];
  double largest = 0;
  for (float v : want) largest = std::max(largest, std::fabs(static_cast<double>(v)));
  ASSERT_GT(largest, 0.0);
  const double allowance = 2.0 * r.domains[0].fixed_shift / largest;
  EXPECT_GE(allowance, c.least);
  EXPECT_LE(allowance, c.most);
  EXPECT_EQ(Int8Off(want, want, r.domains[0]), "");
  if (!c.wrong_roads_fail) return;
  const std::vector<float> zeros(want.size(), 0.0f);
  const std::vector<float> reversed(want.rbegin(), want.rend());
  EXPECT_THAT(Int8Off(zeros, want, r.domains[0]), HasSubstr("cosine"));
  EXPECT_THAT(Int8Off(reversed, want, r.domains[0]), HasSubstr("cosine"));
}

const FixedDomainCase kFixedDomainCases[] = {
    {"NoPool",
     "family cnn\nseed 5\ninput 1 8 6 6\nconv in=0 c=16 k=3 s=1 p=1 d=1 g=1 act=relu\n"
     "conv in=1 c=4 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 2\n",
     0.0, 0.0, true},
    {"MaxPoolOnly",
     "family cnn\nseed 6\ninput 1 8 6 6\nconv in=0 c=16 k=1 s=1 p=0 d=1 g=1 act=relu\n"
     "maxpool in=1 k=2 s=2 p=0\nconv in=2 c=4 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 3\n",
     0.0, 0.0, true},
    {"GlobalPoolOfTheInput",
     "family cnn\nseed 737120\ninput 1 1 20 40\ngpool in=0\n"
     "conv in=1 c=129 k=1 s=3 p=0 d=1 g=1 act=relu\noutputs 2\n",
     0.3, 100.0, false},
    {"GlobalPoolOfASmallPlane",
     "family cnn\nseed 8\ninput 1 16 2 2\nconv in=0 c=32 k=1 s=1 p=0 d=1 g=1 act=none\n"
     "gpool in=1\nconv in=2 c=8 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 3\n",
     0.001, 0.5, true},
    // Two pools, concatenated and added to a convolution of the concatenation: each pool's
    // rounding reaches the output along both paths.
    {"GlobalPoolsConcatenatedIntoASum",
     "family cnn\nseed 9\ninput 1 8 4 4\nconv in=0 c=24 k=1 s=1 p=0 d=1 g=1 act=relu\n"
     "gpool in=1\ngpool in=0\nconcat in=2,3\nconv in=4 c=32 k=1 s=1 p=0 d=1 g=1 act=none\n"
     "add in=4,5 act=none\noutputs 6\n",
     0.001, 0.5, true},
    // A hard swish of values below 3 takes the scale 6/255, coarser than its values ask for.
    {"HardSwishAtItsScaleFloor",
     "family cnn\nseed 10\ninput 1 8 4 4\nconv in=0 c=16 k=1 s=1 p=0 d=1 g=1 act=hswish\n"
     "conv in=1 c=4 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 2\n",
     0.001, 0.5, true},
    // A ReLU's domain is observed on its values: nothing is fixed.
    {"ReLUInPlaceOfTheHardSwish",
     "family cnn\nseed 10\ninput 1 8 4 4\nconv in=0 c=16 k=1 s=1 p=0 d=1 g=1 act=relu\n"
     "conv in=1 c=4 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 2\n",
     0.0, 0.0, true},
};

INSTANTIATE_TEST_SUITE_P(Table, OracleFixedDomainBound, ::testing::ValuesIn(kFixedDomainCases),
                         [](const ::testing::TestParamInfo<FixedDomainCase>& info) {
                           return std::string(info.param.name);
                         });

// A global pool of a 1x1 plane is its input, code for code, in its input's domain: the roads
// read a chain of such pools exactly as they read the first pool, and the bound follows the
// first pool's rounding alone. Moving each pool of the chain by its own step, up or down at
// random, let the moves of one value read twice cancel (seed1402953: 0.0039 against 0.0198).
// Two pools or hard swishes of one value compute the same values, which the roads round alike:
// added or concatenated, they move as one of them read twice (seed703117892, two global pools of
// a convolution added: every node within its own rounding, 0.53 of the largest off float32
// against an allowance of 0.43 of it from independent moves).
struct PoolChainCase {
  const char* name;
  const char* text;   // reads a chain of pools
  const char* plain;  // reads the first pool in its place
};

class OracleFixedDomainChain : public ::testing::TestWithParam<PoolChainCase> {};

TEST_P(OracleFixedDomainChain, MovesAsTheFirstPool) {
  const PoolChainCase& c = GetParam();
  const Int8Reference chain = Int8ReferenceOf(FromText(c.text));
  const Int8Reference plain = Int8ReferenceOf(FromText(c.plain));
  ASSERT_EQ(chain.domains.size(), 1u);
  ASSERT_EQ(plain.domains.size(), 1u);
  EXPECT_GT(plain.domains[0].fixed_shift, 0.0);
  EXPECT_DOUBLE_EQ(chain.domains[0].fixed_shift, plain.domains[0].fixed_shift);
}

#define NYRA_POOL_CHAIN(reader)                                                            \
  "family cnn\nseed 884070\ninput 1 64 31 17\ngpool in=0\ngpool in=1\ngpool in=2\n" reader \
  "conv in=4 c=3 k=1 s=1 p=0 d=1 g=1 act=relu6\noutputs 5\n"

#define NYRA_TWO_OF_ONE(act, reader)                                                            \
  "family cnn\nseed 98993\ninput 1 16 19 19\nconv in=0 c=33 k=5 s=1 p=2 d=1 g=1 act=none\n" act \
      act reader "conv in=4 c=16 k=1 s=1 p=0 d=1 g=1 act=relu\noutputs 5\n"

const PoolChainCase kPoolChainCases[] = {
    {"ThirdPoolConcatenatedWithTheFirst", NYRA_POOL_CHAIN("concat in=3,1\n"),
     NYRA_POOL_CHAIN("concat in=1,1\n")},
    {"SecondPoolConcatenatedWithTheFirst", NYRA_POOL_CHAIN("concat in=2,1\n"),
     NYRA_POOL_CHAIN("concat in=1,1\n")},
    {"ThirdPoolAddedToTheFirst", NYRA_POOL_CHAIN("add in=3,1 act=none\n"),
     NYRA_POOL_CHAIN("add in=1,1 act=none\n")},
    {"TwoPoolsOfOneValueAdded", NYRA_TWO_OF_ONE("gpool in=1\n", "add in=2,3 act=relu\n"),
     NYRA_TWO_OF_ONE("gpool in=1\n", "add in=2,2 act=relu\n")},
    {"TwoPoolsOfOneValueConcatenated", NYRA_TWO_OF_ONE("gpool in=1\n", "concat in=3,2\n"),
     NYRA_TWO_OF_ONE("gpool in=1\n", "concat in=2,2\n")},
    {"TwoHardSwishesOfOneValueAdded",
     NYRA_TWO_OF_ONE("act in=1 act=hswish\n", "add in=2,3 act=none\n"),
     NYRA_TWO_OF_ONE("act in=1 act=hswish\n", "add in=2,2 act=none\n")},
};

#undef NYRA_TWO_OF_ONE
#undef NYRA_POOL_CHAIN

INSTANTIATE_TEST_SUITE_P(Table, OracleFixedDomainChain, ::testing::ValuesIn(kPoolChainCases),
                         [](const ::testing::TestParamInfo<PoolChainCase>& info) {
                           return std::string(info.param.name);
                         });

// The int8 roads saturate each stored value at the ends of its domain, and a generic one also a
// convolution's leaky input at -256 and 255 steps of the leaky result's domain: the float32
// reference of those roads holds them there too, from the quantizer's listing of the domains. A
// leaky sum's input is no convolution's, and a module whose domains are not listed holds nothing.
struct HoldCase {
  const char* name;
  const char* text;
  bool listed;
  bool nine_bits;
  // Lower and upper bound of each hold, in the order of the held module.
  std::vector<std::pair<float, float>> holds;
};

class OracleHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(OracleHold, HoldsEachStoredValueInItsDomain) {
  const HoldCase& c = GetParam();
  const ir::Module mod = Build(FromText(c.text));
  // A calibrated module as far as the holds read it, with its listing: "n0" stored as UInt8 in
  // steps of 0.5 over the zero point 3, the input as Int8 in steps of 0.25.
  ir::Module int8;
  ir::Graph& g = int8.functions["net"];
  g.operators.emplace_back(
      ir::Var{{ir::DataType::Int8, ir::Shape({1, 2, 4, 4}, ir::layout::NCHW), "x"}});
  g.operators.emplace_back(
      ir::Var{{ir::DataType::UInt8, ir::Shape({1, 2, 4, 4}, ir::layout::NCHW), "n0"}});
  const std::string listing =
      c.listed ? "{\n\"n0\" : [[0.5, 3]],\n\"x\" : [[0.25, 0]]\n}\n" : "{\n}\n";
  const std::optional<ir::Module> held = HeldInTheirDomains(mod, int8, listing, c.nine_bits);
  ASSERT_EQ(held.has_value(), !c.holds.empty());
  if (!held) return;
  std::vector<std::pair<float, float>> holds;
  std::map<std::string, std::string> producers;
  for (const ir::NodeVariant& node : held->functions.begin()->second.operators) {
    EXPECT_EQ(node.get<ir::SiLUFp>(), nullptr);
    if (const auto* h = node.get<ir::HardTanh>()) holds.emplace_back(h->min_val, h->max_val);
    if (node.get<ir::OutputNode>() == nullptr && node.get<ir::FloatVecConstant>() == nullptr) {
      const ir::Tensor t = node.Visit(compile::GetTensor{});
      producers[t.id] = node.get<ir::HardTanh>() != nullptr ? "hold" : "other";
    }
  }
  EXPECT_EQ(holds, c.holds);
  // The readers of each held value read the hold.
  EXPECT_EQ(producers["x"], "hold");
  EXPECT_EQ(producers["n0"], "hold");
}

const HoldCase kHoldCases[] = {
    {"LeakyConvolutionOnAGenericRoad",
     "family cnn\nseed 5\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=leaky\n"
     "outputs 1\n",
     true,
     true,
     {{-32.0f, 31.75f}, {-128.0f, 127.5f}, {-1.5f, 126.0f}}},
    {"LeakyConvolutionOnTheFirstGeneration",
     "family cnn\nseed 5\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=leaky\n"
     "outputs 1\n",
     true,
     false,
     {{-32.0f, 31.75f}, {-1.5f, 126.0f}}},
    {"LeakySum",
     "family cnn\nseed 5\ninput 1 2 4 4\nadd in=0,0 act=leaky\noutputs 1\n",
     true,
     true,
     {{-32.0f, 31.75f}, {-1.5f, 126.0f}}},
    {"ReLUConvolution",
     "family cnn\nseed 5\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=relu\n"
     "outputs 1\n",
     true,
     true,
     {{-32.0f, 31.75f}, {-1.5f, 126.0f}}},
    // The integer roads compute a SiLU as a hard swish: the reference does too.
    {"SiLUConvolution",
     "family cnn\nseed 5\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=silu\n"
     "outputs 1\n",
     true,
     true,
     {{-32.0f, 31.75f}, {-1.5f, 126.0f}}},
    {"NothingListed",
     "family cnn\nseed 5\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=leaky\n"
     "outputs 1\n",
     false,
     true,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, OracleHold, ::testing::ValuesIn(kHoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                           return std::string(info.param.name);
                         });

// A generic road adds a convolution's branch to a residual in its activation unit, which
// requantises the branch into the residual's step and saturates it to 9 bits there before the
// branch's activation: the reference holds the branch there too. (A ReLU that no calibration
// image lifts above 0 has the step FLT_EPSILON; the residual fix makes such an operand the
// branch, so nothing beside it is held at about 0.) The hold follows the operand that the unit
// takes as its branch (its convolution's sum, which the leaky slope then reads); a residual of a
// working domain holds nothing, and wrong results are still found; the first-generation unit adds
// in its accumulator and holds nothing.
struct ResidualUnitCase {
  const char* name;
  const char* text;
  const char* preset;
  // The sum's branch operand and what is held in the residual's step; empty: no residual sum.
  const char* branch;
  const char* held;
  bool add_before_act;
  // The hold changes the reference: the road is far from the reference without it.
  bool binds;
  // The residual sums; the last one's branch and held value are checked.
  std::size_t sums = 1;
};

class OracleResidualUnit : public ::testing::TestWithParam<ResidualUnitCase> {};

TEST_P(OracleResidualUnit, HoldsTheBranchInTheResidualsStep) {
  const ResidualUnitCase& c = GetParam();
  const Int8RoadRun r = Int8RoadRunOf(FromText(c.text), c.preset);
  ASSERT_EQ(r.holds.empty(), std::string(c.branch).empty());
  if (!r.holds.empty()) {
    ASSERT_EQ(r.holds.size(), c.sums);
    EXPECT_EQ(r.holds.back().branch, c.branch);
    EXPECT_EQ(r.holds.back().held, c.held);
    EXPECT_EQ(r.holds.back().add_before_act, c.add_before_act);
  }
  ASSERT_EQ(r.road.size(), 1u);
  ASSERT_EQ(r.domains.size(), 1u);
  const std::vector<float>& want = r.reference[0];
  EXPECT_EQ(Int8Off(r.road[0], want, r.domains[0]), "");
  if (c.binds) {
    EXPECT_THAT(Int8Off(r.road[0], r.without_residual[0], r.domains[0]), HasSubstr("cosine"));
    return;
  }
  EXPECT_EQ(r.reference, r.without_residual);
  const std::vector<float> zeros(want.size(), 0.0f);
  std::vector<float> negated = want;
  for (float& v : negated) v = -v;
  EXPECT_THAT(Int8Off(zeros, want, r.domains[0]), HasSubstr("cosine"));
  EXPECT_THAT(Int8Off(negated, want, r.domains[0]), HasSubstr("cosine"));
}

// seed1601935 shrunk: the ReLU n1 is 0 on every image, n2 = 1.08 n1 - 0.0962.
#define NYRA_DEAD_RELU(act)                                                                \
  "family cnn\nseed 743390\ninput 1 1 1 1\ngpool in=0\n"                                   \
  "conv in=1 c=1 k=7 s=1 p=3 d=1 g=1 act=relu\nconv in=2 c=1 k=1 s=1 p=0 d=1 g=1 act=" act \
  "\nadd in=3,2 act=none\noutputs 4\n"
#define NYRA_RESIDUAL_BLOCK(act)                                                    \
  "family cnn\nseed 5\ninput 1 8 6 6\nconv in=0 c=8 k=3 s=1 p=1 d=1 g=1 act=relu\n" \
  "conv in=1 c=8 k=1 s=1 p=0 d=1 g=1 act=none\nadd in=2,1 act=" act "\noutputs 3\n"

#define NYRA_TRAINED_BRANCH_PLUS_INPUT                                         \
  "family cnn\nseed 681017\ninput 1 1 1 2\n"                                   \
  "conv in=0 c=3 k=5 s=1 p=2 d=1 g=1 act=relu weights=trained\nvar in=1 c=3\n" \
  "add in=1,2 act=relu\noutputs 3\n"

#define NYRA_CONVOLUTION_PAST_ITS_DOMAIN                                                     \
  "family cnn\nseed 61006\ninput 1 5 26 31\nmaxpool in=0 k=3 s=3 p=1\n"                      \
  "maxpool in=1 k=3 s=3 p=0\nmaxpool in=2 k=1 s=1 p=0\ngpool in=0\ngpool in=0\ngpool in=0\n" \
  "gpool in=0\nconv in=3 c=5 k=1 s=1 p=0 d=1 g=1 act=none\ngpool in=0\n"                     \
  "add in=8,3 act=none\noutputs 10\n"

#define NYRA_SUM_WITH_ITS_RELU                                                               \
  "family cnn\nseed 427506\ninput 1 1 3 1\nconv in=0 c=5 k=5 s=1 p=2 d=1 g=1 act=none\n"     \
  "act in=1 act=relu\nadd in=1,2 act=none\nadd in=3,2 act=relu\nupsample in=4\n"             \
  "upsample in=5\nadd in=4,2 act=none\nconv in=1 c=1 k=1 s=1 p=0 d=1 g=1 act=none\n"         \
  "conv in=6 c=1 k=1 s=1 p=0 d=1 g=1 act=none\nconv in=5 c=4 k=1 s=1 p=0 d=1 g=1 act=none\n" \
  "outputs 10\n"

const ResidualUnitCase kResidualUnitCases[] = {
    // The residual fix reads a dead ReLU through a chain the merge absorbs: it is the branch,
    // the other operand the residual, and nothing is held.
    {"BesideADeadReLU", NYRA_DEAD_RELU("none"), "AXOM180R0003", "n1", "n1", false, false},
    {"LeakyBesideADeadReLU", NYRA_DEAD_RELU("leaky"), "AXOM180R0003", "n1", "n1", false, false},
    {"BesideADeadReLUOnAnotherGenericPreset", NYRA_DEAD_RELU("leaky"), "AXOK185R0003", "n1", "n1",
     false, false},
    {"BesideADeadReLUOnTheFirstGeneration", NYRA_DEAD_RELU("leaky"), "AXOM180R0002", "", "", false,
     false},
    {"AResidualBlock", NYRA_RESIDUAL_BLOCK("none"), "AXOM180R0003", "n1", "n1", false, false},
    {"AResidualBlockWithReLU", NYRA_RESIDUAL_BLOCK("relu"), "AXOM180R0003", "n1", "n1", true,
     false},
    // seed2339068222 shrunk: a ReLU after the sum of an activated branch is the sum's
    // saturation at its zero point 0; the fused node takes the ReLU's id. The trained branch's
    // outlier channel reaches 21 beside a graph input of 255 steps of 0.0148 at most.
    {"AnActivatedBranchBeforeAReLU", NYRA_TRAINED_BRANCH_PLUS_INPUT, "AXOM180R0003", "n0",
     "n0_bias", false, true},
    {"AnActivatedBranchBeforeAReLUOnAnotherGenericPreset", NYRA_TRAINED_BRANCH_PLUS_INPUT,
     "AXOK185R0003", "n0", "n0_bias", false, true},
    // seed829502270 shrunk: the 1 x 1 convolution n7 reaches -1.4 past its calibrated domain
    // -0.81..0.82; the fused sum reads its accumulators, not n7 held there, on the first
    // generation (which holds nothing in 9 bits) as on the generic presets.
    {"ASumReadsItsConvolutionPastItsDomainOnTheFirstGeneration", NYRA_CONVOLUTION_PAST_ITS_DOMAIN,
     "AXOM180R0002", "", "", false, true},
    {"ASumReadsItsConvolutionPastItsDomain", NYRA_CONVOLUTION_PAST_ITS_DOMAIN, "AXOM180R0003", "n7",
     "n7", false, true},
    // The reproducer 427506 shrunk; in the module's ids n3 = ReLU(n2 + n1), n2 = n0 + n1 and
    // n1 = ReLU(n0). The ReLU computed with the second sum clips it at its upper bound taken
    // into the residual n1's step in 9 bits, 255 steps of 0.0030 (0.753), where the sum
    // reaches 3 x 0.375; the 1 x 1 convolution after it mixes the clipped channels.
    {"AReLUOfASumPastTheResidualsNineBits", NYRA_SUM_WITH_ITS_RELU, "AXOM180R0003", "n2", "n2",
     true, true, 2},
    {"AReLUOfASumPastTheResidualsNineBitsOnAnotherGenericPreset", NYRA_SUM_WITH_ITS_RELU,
     "AXOK145T0001", "n2", "n2", true, true, 2},
};

#undef NYRA_DEAD_RELU
#undef NYRA_RESIDUAL_BLOCK
#undef NYRA_TRAINED_BRANCH_PLUS_INPUT
#undef NYRA_CONVOLUTION_PAST_ITS_DOMAIN
#undef NYRA_SUM_WITH_ITS_RELU

INSTANTIATE_TEST_SUITE_P(Table, OracleResidualUnit, ::testing::ValuesIn(kResidualUnitCases),
                         [](const ::testing::TestParamInfo<ResidualUnitCase>& info) {
                           return std::string(info.param.name);
                         });

// The float32 outputs of `mod` on `inputs`.
std::vector<std::vector<float>> Float32Of(const ir::Module& mod,
                                          std::vector<std::vector<float>> inputs) {
  const auto executor = execute::CreateExecutor(
      compile::Compile(mod, "arch: AXOM180R0001",
                       "max_tile_height: 64\nmax_tile_width: 64\ntarget: Interpreter"),
      execute::DeviceRunTarget::NONE);
  std::vector<std::vector<float>> outputs;
  for (const ir::Tensor& t :
       mod.functions.begin()->second.operators.back().get<ir::OutputNode>()->outputs) {
    outputs.emplace_back(static_cast<std::size_t>(t.shape.size), NAN);
  }
  execute::IoBuffers pointers;
  for (std::vector<float>& b : inputs) pointers.push_back(b.data());
  for (std::vector<float>& b : outputs) pointers.push_back(b.data());
  execute::Execute(executor.get(), "net", pointers);
  return outputs;
}

// The bf16 bound follows the float32 road's move on nudged operands. One value's move in one
// draw is a sum of many moves of random sign and can come out near zero by chance (in the
// reproducer 1211553, a linear to one column of 128 cancelling products, 0.0011 in the draw
// against 0.0103 in the root mean square, while the road is 0.0116 off), so an output of fewer
// than kNudgedSamples values is moved that often over further draws; the others keep the first
// draw's move, as before. Judged against the root mean square of the largest move of 64 single
// draws from other seeds: the sixteen draws come out below half of it with a chance of about
// 2e-7 for a normal spread, one draw with 0.38. An output moves with the fewest values it is
// computed from: 63 columns of a linear over 3 take their moves from those 3 (in the reproducer
// 799290, a 1x1 convolution to 63 channels over a 1x3x1x1 value, one draw moved it by 0.0123
// where both bf16 roads are 0.069 off), so it is moved over further draws as an output of 3.
struct NudgedCase {
  const char* name;
  const char* body;
  // Values of each output.
  std::vector<std::size_t> sizes;
  // The fewest values each output is computed from.
  std::vector<std::size_t> from;
};

class OracleNudgedShifts : public ::testing::TestWithParam<NudgedCase> {};

TEST_P(OracleNudgedShifts, MoveEveryOutputOftenEnough) {
  const NudgedCase& c = GetParam();
  const NetRecipe recipe =
      FromText(std::string("family transformer\nseed 368441\ninput 1 1 128\n") + c.body);
  const ir::Module mod = Build(recipe);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(128);
  for (float& v : x) v = u(rng);
  const std::vector<std::vector<float>> reference = Float32Of(mod, {x});
  ASSERT_EQ(reference.size(), c.sizes.size());
  EXPECT_EQ(NarrowestSources(mod), c.from);
  const std::vector<double> first = NudgedShifts(mod, {x}, reference, 2000, nullptr, 1);
  const std::vector<double> shifts = NudgedShifts(mod, {x}, reference, 2000);
  std::vector<double> square(c.sizes.size(), 0.0);
  constexpr int kDraws = 64;
  for (int d = 0; d < kDraws; ++d) {
    const std::vector<double> one =
        NudgedShifts(mod, {x}, reference, 5000 + static_cast<unsigned>(d), nullptr, 1);
    for (std::size_t o = 0; o < one.size(); ++o) square[o] += one[o] * one[o] / kDraws;
  }
  for (std::size_t o = 0; o < c.sizes.size(); ++o) {
    ASSERT_EQ(reference[o].size(), c.sizes[o]);
    if (c.from[o] >= kNudgedSamples) {
      EXPECT_EQ(shifts[o], first[o]) << "output " << o;
      continue;
    }
    EXPECT_GE(shifts[o], first[o]) << "output " << o;
    EXPECT_GE(shifts[o], 0.5 * std::sqrt(square[o])) << "output " << o;
  }
}

const NudgedCase kNudgedCases[] = {
    // The reproducer's first three nodes.
    {"OneColumnOfALayerNormPlusInput",
     "layernorm in=0\nadd in=1,0 act=none\nlinear in=2 c=1\noutputs 3\n",
     {1},
     {1}},
    {"ThreeColumns", "layernorm in=0\nadd in=1,0 act=none\nlinear in=2 c=3\noutputs 3\n", {3}, {3}},
    {"OneColumnBesideSixteen",
     "layernorm in=0\nadd in=1,0 act=none\nlinear in=2 c=1\nlinear in=2 c=16\noutputs 3 4\n",
     {1, 16},
     {1, 16}},
    {"OneColumnOfTheInput", "linear in=0 c=1\noutputs 1\n", {1}, {1}},
    // One draw of the first two moves them by less than half the root mean square move.
    {"ThirtyTwoColumnsOfOne", "linear in=0 c=1\nlinear in=1 c=32\noutputs 2\n", {32}, {1}},
    {"SixteenColumnsOfAReluOfTwo",
     "linear in=0 c=2\nact in=1 act=relu\nlinear in=2 c=16\noutputs 3\n",
     {16},
     {2}},
    {"SixtyThreeColumnsOfThree", "linear in=0 c=3\nlinear in=1 c=63\noutputs 2\n", {63}, {3}},
    // A sum with the input goes around the narrow linear: its values move apart.
    {"ThreeColumnsSpreadAndAdded",
     "linear in=0 c=3\nlinear in=1 c=128\nadd in=2,0 act=none\noutputs 3\n",
     {128},
     {128}},
};

INSTANTIATE_TEST_SUITE_P(Table, OracleNudgedShifts, ::testing::ValuesIn(kNudgedCases),
                         [](const ::testing::TestParamInfo<NudgedCase>& info) {
                           return std::string(info.param.name);
                         });

// A convolution's sum that no activation reads keeps no id of its own in the calibrated module:
// each of its readers reads a copy requantised to 8 bits under a new id. The held reference
// holds the float sum in the domain those 8 bits hold, which the listing gives under the sum's
// id, so that a sum saturated in a domain the calibration shed its extremes from (a depthwise
// convolution's -1.52 in 0.0131 steps over the zero point 54) is saturated alike in the
// reference. A ReLU's result keeps its id and is held as before.
struct StoredSumCase {
  const char* name;
  const char* text;
  // A sum that an activation reads: the roads apply the activation to the accumulator, so no
  // hold may write it, whatever chain the calibrated module gives it.
  const char* unheld = nullptr;
};

class OracleStoredSum : public ::testing::TestWithParam<StoredSumCase> {};

TEST_P(OracleStoredSum, IsHeldInTheDomainItsReadersRead) {
  const NetRecipe recipe = FromText(GetParam().text);
  const ir::Module mod = Build(recipe);
  const auto quantizer = quantizer::CreateQuantizer(compile::Compile(
      mod, "arch: AXOM180R0001", "max_tile_height: 64\nmax_tile_width: 64\ntarget: Quantizer"));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int image = 0; image < 3; ++image) {
    std::vector<float> x(2 * 4 * 4);
    for (float& v : x) v = d(rng);
    std::vector<std::vector<float>> outputs;
    std::vector<void*> pointers{x.data()};
    for (const ir::Tensor& t :
         mod.functions.begin()->second.operators.back().get<ir::OutputNode>()->outputs) {
      outputs.emplace_back(static_cast<std::size_t>(t.shape.size), 0.0f);
    }
    for (std::vector<float>& o : outputs) pointers.push_back(o.data());
    quantizer->RunCalibrationImage(pointers);
  }
  const std::vector<unsigned char> bytes = quantizer->QuantizeTransform();
  const std::string listing = quantizer->CalculateQParams();
  const ir::Module int8 = quantizer::LoadNyraQuantizedModule(bytes, "net");
  // "n0" : [[scale, zero point]] in the listing.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("\"n0\" : \\[\\[([^,\\]]+), (-?[0-9]+)\\]")))
      << listing;
  const double scale = std::stod(m[1]);
  const double zero_point = std::stoi(m[2]);
  const std::optional<ir::Module> held = HeldInTheirDomains(mod, int8, listing, false);
  ASSERT_TRUE(held.has_value());
  if (GetParam().unheld != nullptr) {
    for (const ir::NodeVariant& node : held->functions.begin()->second.operators) {
      const auto* h = node.get<ir::HardTanh>();
      EXPECT_TRUE(h == nullptr || h->output.id != GetParam().unheld) << GetParam().unheld;
    }
    return;
  }
  std::vector<std::pair<float, float>> holds;
  for (const ir::NodeVariant& node : held->functions.begin()->second.operators) {
    if (const auto* h = node.get<ir::HardTanh>(); h != nullptr && h->output.id == "n0") {
      holds.emplace_back(h->min_val, h->max_val);
    }
  }
  // The sum's readers read it as UInt8 in the listed domain (written to six digits), by a hold
  // that takes its id.
  const std::vector<std::pair<float, float>> want = {
      {static_cast<float>((0.0 - zero_point) * scale),
       static_cast<float>((255.0 - zero_point) * scale)}};
  ASSERT_EQ(holds.size(), 1u) << listing;
  EXPECT_NEAR(holds[0].first, want[0].first, 1e-5 * std::fabs(want[0].first) + 1e-7);
  EXPECT_NEAR(holds[0].second, want[0].second, 1e-5 * std::fabs(want[0].second) + 1e-7);
}

const StoredSumCase kStoredSumCases[] = {
    // The reproducer's shape: a depthwise sum read by a padded 3x3 convolution.
    {"ReadByAConvolution",
     "family cnn\nseed 3\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=2 act=none\n"
     "conv in=1 c=4 k=3 s=3 p=1 d=1 g=1 act=none\noutputs 2\n"},
    // Two readers, two copies, one domain.
    {"ReadByTwoConvolutions",
     "family cnn\nseed 3\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=none\n"
     "conv in=1 c=2 k=1 s=1 p=0 d=1 g=1 act=relu\nconv in=1 c=2 k=3 s=1 p=1 d=1 g=1 act=none\n"
     "outputs 2 3\n"},
    // The sum itself a graph output beside a reader.
    {"AnOutputAndReadByAPool",
     "family cnn\nseed 3\ninput 1 2 4 4\nconv in=0 c=2 k=3 s=1 p=1 d=1 g=1 act=none\n"
     "maxpool in=1 k=2 s=2 p=0\noutputs 1 2\n"},
    // A leaky's sum, on the first-generation road held in no 8-bit domain.
    {"ALeakyConvolution",
     "family cnn\nseed 3\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=leaky\n"
     "conv in=1 c=2 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 2\n",
     "n0_bias"},
    // A ReLU's sum keeps its id.
    {"AReLUConvolution",
     "family cnn\nseed 3\ninput 1 2 4 4\nconv in=0 c=2 k=1 s=1 p=0 d=1 g=1 act=relu\n"
     "conv in=1 c=2 k=1 s=1 p=0 d=1 g=1 act=none\noutputs 2\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, OracleStoredSum, ::testing::ValuesIn(kStoredSumCases),
                         [](const ::testing::TestParamInfo<StoredSumCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(OracleLeakyHold, OnTheGenericPresetsOnly) {
  const struct {
    const char* preset;
    bool holds;
  } cases[] = {{"AXOM180R0002", false},
               {"AXOM180R0003", true},
               {"AXOK145T0001", true},
               {"AXOK185R0003", true}};
  for (const auto& c : cases) EXPECT_EQ(HoldsLeakyInNineBits(c.preset), c.holds) << c.preset;
}

// Seeds of the set whose network fails today in a fault that is not mended yet, with the
// start of the class it fails with (road and class as nyra_netgen prints them). While the
// network still fails so, its test is skipped and says why; failing any other way fails it.
struct OpenSeed {
  int seed;
  const char* failure_class;
};
// A vector, so that the table may be empty.
const std::vector<OpenSeed> kOpenSeeds = {};

// The fixed seed set: small networks (`nyra_netgen COUNT SEED --small` draws the same).
class GeneratedSeed : public ::testing::TestWithParam<int> {};

TEST_P(GeneratedSeed, PassesEveryRoadOrIsRefused) {
  const NetRecipe recipe = Generate(static_cast<std::uint64_t>(GetParam()), kSmallLimits);
  const Verdict v = RunRoadsInChild(recipe);
  if (v.kind != Verdict::Kind::kFail) return;
  const std::string failure = v.road + ": " + v.failure_class;
  for (const OpenSeed& open : kOpenSeeds) {
    if (open.seed == GetParam() && failure.rfind(open.failure_class, 0) == 0) {
      GTEST_SKIP() << "not mended yet: " << failure;
    }
  }
  ADD_FAILURE() << Explained(v, recipe);
}

INSTANTIATE_TEST_SUITE_P(Fixed, GeneratedSeed, ::testing::Range(1, 41),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// A batch element of an I/O tensor of few or odd channels: the compile's per-batch offsets and
// the copies in and out of device memory must agree on one layout, on every road: an input of
// 65 int8 channels spans two whole blocks a batch element, and a bf16 output of 8 channels,
// padded to 32 inside (two float32 blocks), one block, its padding block not stored.
struct BatchLayoutCase {
  int batch;
  int channels;
  const char* body = "upsample in=0\n";
  const char* name = "";
};

class BatchLayout : public ::testing::TestWithParam<BatchLayoutCase> {};

TEST_P(BatchLayout, EveryBatchElementReadsBackItsOwnValues) {
  const BatchLayoutCase c = GetParam();
  const std::string text = "family cnn\nseed 5\ninput " + std::to_string(c.batch) + " " +
                           std::to_string(c.channels) + " 2 2\n" + c.body + "outputs 1\n";
  const NetRecipe recipe = FromText(text);
  const Verdict v = RunRoadsInChild(recipe);
  EXPECT_EQ(v.kind, Verdict::Kind::kPass) << Explained(v, recipe);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BatchLayout, ::testing::ValuesIn([] {
      std::vector<BatchLayoutCase> cases;
      for (const int batch : {2, 3}) {
        for (const int channels : {1, 15, 16, 17, 31, 33, 65}) cases.push_back({batch, channels});
      }
      // Concatenations as outputs: parts padded one by one inside.
      cases.push_back({2, 8, "upsample in=0\nconcat in=1,1\n", "_concat"});
      cases.push_back({3, 20, "maxpool in=0 k=1 s=1 p=0\nconcat in=1,0\n", "_concat"});
      return cases;
    }()),
    [](const ::testing::TestParamInfo<BatchLayoutCase>& info) {
      return "batch" + std::to_string(info.param.batch) + "_c" +
             std::to_string(info.param.channels) + info.param.name;
    });

// A residual sum and the convolution it adds read by other nodes as well, as feature pyramids
// and dense blocks have them: every road computes these (a refusal fails too). The sum's ReLU
// read by a concatenation only has no observer of its own; a convolution result read beside its
// sum keeps its own activation on the bf16 roads.
struct ResidualReadersCase {
  const char* name;
  const char* text;
};

class ResidualReaders : public ::testing::TestWithParam<ResidualReadersCase> {};

TEST_P(ResidualReaders, PassEveryRoad) {
  const NetRecipe recipe = FromText(GetParam().text);
  const Verdict v = RunRoadsInChild(recipe);
  EXPECT_EQ(v.kind, Verdict::Kind::kPass) << Explained(v, recipe);
}

const ResidualReadersCase kResidualReadersCases[] = {
    {"ReluOfTheSumInAConcat",
     "family cnn\nseed 82\ninput 1 8 6 6\nconv in=0 c=8 k=3 s=1 p=1 d=1 g=1 act=none\n"
     "add in=0,1 act=relu\nconcat in=2,0\noutputs 3\n"},
    {"ConvAndReluOfTheSumInAConcatBatchTwo",
     "family cnn\nseed 79\ninput 2 33 11 13\nconv in=0 c=33 k=3 s=1 p=1 d=1 g=1 act=none\n"
     "add in=0,1 act=relu\nconcat in=1,2\noutputs 3\n"},
    {"BothConvsAndTheSumInAConcat",
     "family cnn\nseed 80\ninput 1 65 7 7\nconv in=0 c=65 k=1 s=1 p=0 d=1 g=1 act=relu\n"
     "conv in=0 c=65 k=3 s=1 p=1 d=1 g=1 act=none\nadd in=1,2 act=none\nconcat in=1,2,3\n"
     "outputs 4\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, ResidualReaders, ::testing::ValuesIn(kResidualReadersCases),
                         [](const ::testing::TestParamInfo<ResidualReadersCase>& info) {
                           return std::string(info.param.name);
                         });

// Networks of int8 compile classes mended in the integer emission and pass list, run on each
// int8 road that takes them, where a refusal fails too: kernels whose weight block passes a
// weight bank (loaded a window of kernel rows at a time, accumulating into the same
// accumulators) and global pools of planes no pair of stages covers (pooled in three). Their
// reproducers stay open for AXOM180R0003, whose integer convolutions the bf16 emitter loads
// whole; these cases keep the mended roads mended.
struct IntegerRoadCase {
  const char* name;
  const char* text;
  const char* road;
};

class MendedOnIntegerRoads : public ::testing::TestWithParam<IntegerRoadCase> {};

TEST_P(MendedOnIntegerRoads, Pass) {
  const NetRecipe recipe = FromText(GetParam().text);
  const Verdict v = RunRoadInChild(recipe, GetParam().road);
  EXPECT_EQ(v.kind, Verdict::Kind::kPass) << Explained(v, recipe);
}

const IntegerRoadCase kMendedOnIntegerRoadsCases[] = {
    {"Conv9x9Of64ChannelsR0002",
     "family cnn\nseed 9\ninput 1 64 12 12\nconv in=0 c=64 k=9 s=1 p=4 d=1 g=1 act=none\n"
     "outputs 1\n",
     "int8 AXOM180R0002"},
    {"Conv9x9StridedOverTwoPanesR0002",
     "family cnn\nseed 29\ninput 1 128 13 13\nconv in=0 c=128 k=9 s=2 p=4 d=1 g=1 act=relu\n"
     "outputs 1\n",
     "int8 AXOM180R0002"},
    {"Conv9x9DilatedR0002",
     "family cnn\nseed 41\ninput 1 64 13 11\nconv in=0 c=64 k=9 s=1 p=8 d=2 g=1 act=none\n"
     "outputs 1\n",
     "int8 AXOM180R0002"},
    {"GroupedConv9x9R0002",
     "family cnn\nseed 42\ninput 1 128 10 10\nconv in=0 c=128 k=9 s=1 p=4 d=1 g=2 act=relu\n"
     "outputs 1\n",
     "int8 AXOM180R0002"},
    {"Conv17x17Of32ChannelsT0001",
     "family cnn\nseed 17\ninput 1 32 12 12\nconv in=0 c=32 k=17 s=1 p=8 d=1 g=1 act=none\n"
     "outputs 1\n",
     "int8 AXOK145T0001"},
    {"Conv17x17Of32ChannelsR0003",
     "family cnn\nseed 17\ninput 1 32 12 12\nconv in=0 c=32 k=17 s=1 p=8 d=1 g=1 act=none\n"
     "outputs 1\n",
     "int8 AXOK185R0003"},
    {"Conv9x9Of64ChannelsR0003",
     "family cnn\nseed 9\ninput 1 64 12 12\nconv in=0 c=64 k=9 s=1 p=4 d=1 g=1 act=none\n"
     "outputs 1\n",
     "int8 AXOM180R0003"},
    {"Conv9x9StridedOverTwoPanesR0003",
     "family cnn\nseed 29\ninput 1 128 13 13\nconv in=0 c=128 k=9 s=2 p=4 d=1 g=1 act=relu\n"
     "outputs 1\n",
     "int8 AXOM180R0003"},
    {"GroupedConv9x9R0003",
     "family cnn\nseed 42\ninput 1 128 10 10\nconv in=0 c=128 k=9 s=1 p=4 d=1 g=2 act=relu\n"
     "outputs 1\n",
     "int8 AXOM180R0003"},
    // 32 input channels of 64 pack, but not into one bank: the block is stored as it is.
    {"Conv17x17Of32ChannelsAXOM180R0003",
     "family cnn\nseed 17\ninput 1 32 12 12\nconv in=0 c=32 k=17 s=1 p=8 d=1 g=1 act=none\n"
     "outputs 1\n",
     "int8 AXOM180R0003"},
    {"Conv9x9Of64ChannelsBf16R0003",
     "family cnn\nseed 9\ninput 1 64 12 12\nconv in=0 c=64 k=9 s=1 p=4 d=1 g=1 act=none\n"
     "outputs 1\n",
     "bf16 AXOM180R0003"},
    {"GlobalPool300x300R0003", "family cnn\nseed 300\ninput 1 3 300 300\ngpool in=0\noutputs 1\n",
     "int8 AXOM180R0003"},
    {"OneChannelGlobalPool150x150R0002",
     "family cnn\nseed 150\ninput 1 1 150 150\ngpool in=0\noutputs 1\n", "int8 AXOM180R0002"},
    {"HardSwishBranchSumUnderAReLUR0002",
     "family cnn\nseed 33540\ninput 1 17 1 62\nconv in=0 c=17 k=1 s=1 p=0 d=1 g=1 act=hswish\n"
     "add in=0,1 act=relu\nconv in=2 c=1 k=5 s=3 p=2 d=1 g=1 act=leaky\noutputs 3\n",
     "int8 AXOM180R0002"},
    {"LeakyBranchSumUnderAReLUR0003",
     "family cnn\nseed 125337\ninput 1 11 24 97\nconv in=0 c=11 k=7 s=1 p=3 d=1 g=11 act=leaky\n"
     "add in=1,0 act=relu\noutputs 2\n",
     "int8 AXOM180R0003"},
    {"SignedResidualOfAnUnsignedSumR0003",
     "family cnn\nseed 968131\ninput 1 1 1 1\nconv in=0 c=17 k=1 s=1 p=0 d=1 g=1 act=none\n"
     "tconv in=1 c=5 k=3 s=2 p=1 d=1 act=relu6\nconv in=2 c=17 k=1 s=2 p=0 d=1 g=1 act=hswish\n"
     "add in=3,1 act=relu\nadd in=3,4 act=relu\noutputs 5\n",
     "int8 AXOM180R0003"},
    {"StridedChainAfterAnUpsamplingR0002",
     "family cnn\nseed 997747\ninput 1 1 28 64\nupsample in=0\n"
     "conv in=1 c=192 k=3 s=3 p=1 d=1 g=1 act=relu\nconv in=2 c=24 k=3 s=2 p=1 d=1 g=1 act=none\n"
     "conv in=3 c=24 k=1 s=1 p=0 d=1 g=24 act=relu\nadd in=4,3 act=relu\n"
     "maxpool in=4 k=2 s=2 p=0\nconv in=6 c=127 k=7 s=3 p=3 d=1 g=1 act=hswish\noutputs 7 5\n",
     "int8 AXOM180R0002"},
    {"SumOfAConcatenationWithItselfT0001",
     "family cnn\nseed 578798\ninput 1 1 1 1\nconv in=0 c=32 k=1 s=1 p=0 d=1 g=1 act=none\n"
     "concat in=1,1\nadd in=2,2 act=none\noutputs 3\n",
     "int8 AXOK145T0001"},
};

INSTANTIATE_TEST_SUITE_P(Table, MendedOnIntegerRoads,
                         ::testing::ValuesIn(kMendedOnIntegerRoadsCases),
                         [](const ::testing::TestParamInfo<IntegerRoadCase>& info) {
                           return std::string(info.param.name);
                         });

// Concatenations that list a tensor twice, under the settings that decide how the cut holds the
// two listings (in one tile, or one of them stored and reloaded as tiles of its own) and whether
// the scheduler joins chunks in runs: each pair of roads bit for bit, the bf16 one and the int8
// ones of both generations. The chain: a 3 x 3 convolution over a concatenation that lists
// tensor 1 twice, inside concatenation 4 and in concatenation 3. The input twice: the graph
// input listed twice, read by a 3 x 3 convolution.
struct TwiceListedCase {
  const char* name;
  bool chain;
  const char* settings;
  std::int32_t batch;
  const char* road;
};

class ConcatListingATensorTwice : public ::testing::TestWithParam<TwiceListedCase> {};

TEST_P(ConcatListingATensorTwice, PassesEveryRoad) {
  const TwiceListedCase& c = GetParam();
  const std::string network =
      c.chain ? " 4 19 31\nconv in=0 c=127 k=3 s=1 p=1 d=1 g=1 act=relu\n"
                "conv in=1 c=63 k=3 s=1 p=1 d=1 g=1 act=none\nconcat in=1,0\nconcat in=2,1\n"
                "concat in=4,3\nconv in=5 c=31 k=3 s=1 p=1 d=1 g=1 act=relu\nconcat in=6,5\n"
                "outputs 7 2\n"
              : " 1 1 2\nconcat in=0,0\nconv in=1 c=31 k=3 s=1 p=1 d=1 g=1 act=relu\n"
                "outputs 2\n";
  const NetRecipe recipe =
      FromText("family cnn\nseed 294891\ninput " + std::to_string(c.batch) + network +
               "settings max_tile_height=64 max_tile_width=64 " + c.settings + "\n");
  const Verdict v = RunRoadInChild(recipe, c.road);
  EXPECT_EQ(v.kind, Verdict::Kind::kPass) << Explained(v, recipe);
}

constexpr const char* kTopologicalWideInput =
    "cutting_type=Topological scheduler_config.shared_data_mode=true "
    "scheduler_config.wide_input_mode=true";

const TwiceListedCase kConcatListingATensorTwiceCases[] = {
    {"ChainTopologicalWideInputBf16", true, kTopologicalWideInput, 1, "bf16 AXOM180R0003"},
    {"ChainTopologicalWideInputOnlyBf16", true,
     "cutting_type=Topological scheduler_config.wide_input_mode=true", 1, "bf16 AXOM180R0003"},
    {"ChainTopologicalWideKernelBf16", true,
     "cutting_type=Topological scheduler_config.wide_input_mode=true "
     "scheduler_config.wide_kernel_mode=true",
     1, "bf16 AXOM180R0003"},
    {"ChainDefaultCutterWideInputBf16", true, "scheduler_config.wide_input_mode=true", 1,
     "bf16 AXOM180R0003"},
    {"ChainTopologicalSharedDataBf16", true,
     "cutting_type=Topological scheduler_config.shared_data_mode=true", 1, "bf16 AXOM180R0003"},
    {"ChainTopologicalBatchCutBf16", true,
     "cutting_type=Topological batch_cutting_factor=2 scheduler_config.wide_input_mode=true", 2,
     "bf16 AXOM180R0003"},
    {"ChainDefaultCutterBatchCutBf16", true,
     "batch_cutting_factor=2 scheduler_config.wide_input_mode=true", 2, "bf16 AXOM180R0003"},
    {"ChainTopologicalWideInputInt8R0003", true, kTopologicalWideInput, 1, "int8 AXOM180R0003"},
    {"ChainTopologicalWideInputInt8R0002", true, kTopologicalWideInput, 1, "int8 AXOM180R0002"},
    {"InputTwiceTopologicalWideInputBf16", false, kTopologicalWideInput, 1, "bf16 AXOM180R0003"},
    {"InputTwiceTopologicalBatchCutBf16", false,
     "cutting_type=Topological batch_cutting_factor=2 scheduler_config.wide_input_mode=true", 2,
     "bf16 AXOM180R0003"},
    {"InputTwiceDefaultCutterWideInputBf16", false, "scheduler_config.wide_input_mode=true", 1,
     "bf16 AXOM180R0003"},
    {"InputTwiceTopologicalWideInputInt8R0002", false, kTopologicalWideInput, 1,
     "int8 AXOM180R0002"},
};

INSTANTIATE_TEST_SUITE_P(Table, ConcatListingATensorTwice,
                         ::testing::ValuesIn(kConcatListingATensorTwiceCases),
                         [](const ::testing::TestParamInfo<TwiceListedCase>& info) {
                           return std::string(info.param.name);
                         });

// A network of a table on one road of a list: it passes, each pair of roads bit for bit.
struct NetworkCase {
  const char* name;
  const char* text;
};

class NetworkOnRoad : public ::testing::TestWithParam<std::tuple<NetworkCase, const char*>> {
 protected:
  void ExpectPass() const {
    const auto& [network, road] = GetParam();
    const NetRecipe recipe = FromText(network.text);
    const Verdict v = RunRoadInChild(recipe, road);
    EXPECT_EQ(v.kind, Verdict::Kind::kPass) << Explained(v, recipe);
  }
};

// The case's name, then its road's preset ("int8 AXOM180R0003" gives "AXOM180R0003"), or with
// `kind` its kind and preset ("int8AXOM180R0003").
std::string NetworkOnRoadName(const ::testing::TestParamInfo<NetworkOnRoad::ParamType>& info,
                              bool kind) {
  const std::string road = std::get<1>(info.param);
  const std::size_t blank = road.find(' ');
  return std::string(std::get<0>(info.param).name) + (kind ? road.substr(0, blank) : "") +
         road.substr(blank + 1);
}

// Convolutions of several input-channel chunks under a fixed interconnect size: each spreads in
// whole groups of that size, moved off a unit with too few units below it in its chain (before,
// one left there spread short and the fixed-spread check ended the compile: "Check failed:
// convs_not_in_ic_group <= 1"); each pair of roads bit for bit.
const NetworkCase kFixedInterconnectCases[] = {
    {"OneConvOfThreeChunksBy4",
     "family cnn\nseed 1\ninput 1 130 4 4\nconv in=0 c=8 k=1 s=1 p=0 d=1 g=1 act=none\n"
     "outputs 1\nsettings max_tile_height=64 max_tile_width=64 "
     "scheduler_config.wide_input_mode=true scheduler_config.fixed_interconnect_size=4\n"},
    {"TiledChainBy3",
     "family cnn\nseed 7\ninput 1 200 12 20\nconv in=0 c=70 k=3 s=1 p=1 d=1 g=1 act=relu\n"
     "conv in=1 c=40 k=3 s=2 p=1 d=1 g=1 act=none\noutputs 2\nsettings max_tile_height=8 "
     "max_tile_width=16 scheduler_config.wide_input_mode=true "
     "scheduler_config.fixed_interconnect_size=3\n"},
};

class FixedInterconnect : public NetworkOnRoad {};

TEST_P(FixedInterconnect, Pass) { ExpectPass(); }

INSTANTIATE_TEST_SUITE_P(
    Table, FixedInterconnect,
    ::testing::Combine(::testing::ValuesIn(kFixedInterconnectCases),
                       ::testing::Values("int8 AXOM180R0002", "int8 AXOM180R0003",
                                         "int8 AXOK185R0003", "bf16 AXOM180R0003")),
    [](const ::testing::TestParamInfo<NetworkOnRoad::ParamType>& info) {
      return NetworkOnRoadName(info, true);
    });

// Sums under a ReLU that clips inside the output type's range (the sum is read beside the
// signed input, so its lowest level is no longer the type's) whose branch has an activation of
// its own: a ReLU6, a hard swish, a leaky slope. The activation block applies one of them, so
// the branch keeps a block of its own, or the other operand's block takes the ReLU; each on
// every int8 road.
const NetworkCase kBranchUnderAClipCases[] = {
    {"ReLU6DilatedDepthwise",
     "family cnn\nseed 899228\ninput 1 4 5 5\nconv in=0 c=4 k=3 s=1 p=2 d=2 g=4 act=relu6\n"
     "add in=1,0 act=relu\nconcat in=2,0,0\noutputs 3\n"},
    {"HardSwishDepthwise",
     "family cnn\nseed 5\ninput 1 16 7 9\nconv in=0 c=16 k=3 s=1 p=1 d=1 g=16 act=hswish\n"
     "add in=1,0 act=relu\nconcat in=2,0\noutputs 3\n"},
    {"Leaky",
     "family cnn\nseed 7\ninput 1 12 5 11\nconv in=0 c=12 k=3 s=1 p=1 d=1 g=1 act=leaky\n"
     "add in=0,1 act=relu\nconcat in=2,0\noutputs 3\n"},
    // The plain convolution's block takes the ReLU, the ReLU6 branch is its residual.
    {"ReLU6BesideAPlainConv",
     "family cnn\nseed 6\ninput 1 8 6 10\nconv in=0 c=8 k=3 s=1 p=1 d=1 g=1 act=relu6\n"
     "conv in=0 c=8 k=1 s=1 p=0 d=1 g=1 act=none\nadd in=1,2 act=relu\nconcat in=3,0\n"
     "outputs 4\n"},
    {"ReLU6BesideAHardSwish",
     "family cnn\nseed 8\ninput 1 8 6 10\nconv in=0 c=8 k=3 s=1 p=1 d=1 g=1 act=relu6\n"
     "conv in=0 c=8 k=1 s=1 p=0 d=1 g=1 act=hswish\nadd in=1,2 act=relu\nconcat in=3,0\n"
     "outputs 4\n"},
};

class BranchUnderAClip : public NetworkOnRoad {};

TEST_P(BranchUnderAClip, Pass) { ExpectPass(); }

INSTANTIATE_TEST_SUITE_P(
    Table, BranchUnderAClip,
    ::testing::Combine(::testing::ValuesIn(kBranchUnderAClipCases),
                       ::testing::Values("int8 AXOM180R0002", "int8 AXOM180R0003",
                                         "int8 AXOK145T0001", "int8 AXOK185R0003")),
    [](const ::testing::TestParamInfo<NetworkOnRoad::ParamType>& info) {
      return NetworkOnRoadName(info, false);
    });

// Each reproducer file: a shrunk network the generator once found failing. A file whose
// header still says "# open:" names a fault that is not mended yet: while the network fails
// with the class of its "# class:" line it is skipped and says so; failing any other way fails,
// and so does passing, so that a mended fault loses its "# open:" line and stays tested.
std::vector<std::string> RegressionFiles() {
  std::vector<std::string> files;
  if (!std::filesystem::is_directory(NYRA_NETGEN_REGRESSIONS)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(NYRA_NETGEN_REGRESSIONS)) {
    if (entry.path().extension() == ".net") files.push_back(entry.path().stem().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The rest of the header line that starts with `key`, or empty.
std::string HeaderLine(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key);
  const std::size_t start = text.rfind(key, 0) == 0 ? 0 : at == std::string::npos ? at : at + 1;
  if (start == std::string::npos) return "";
  const std::size_t end = text.find('\n', start);
  return text.substr(start + key.size(), end - start - key.size());
}

class GeneratedRegression : public ::testing::TestWithParam<std::string> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GeneratedRegression);

TEST_P(GeneratedRegression, PassesEveryRoadOrIsRefused) {
  const std::filesystem::path file =
      std::filesystem::path(NYRA_NETGEN_REGRESSIONS) / (GetParam() + ".net");
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const NetRecipe recipe = FromText(text);
  const Verdict v = RunRoadsInChild(recipe);
  const std::string open = HeaderLine(text, "# open: ");
  const std::string open_class = HeaderLine(text, "# class: ");
  if (v.kind != Verdict::Kind::kFail) {
    // float32 and the calibration take oneDNN's widest kernels, whose sums round otherwise
    // than its AVX2 ones: an open network at the edge of its bound may pass past AVX2 alone.
    // It is mended when it passes with oneDNN held to AVX2 too.
    if (!open.empty()) {
      const Verdict avx2 = RunRoadsInChild(recipe, {"ONEDNN_MAX_CPU_ISA=AVX2"});
      if (avx2.kind == Verdict::Kind::kFail &&
          avx2.road + ": " + avx2.failure_class == open_class) {
        GTEST_SKIP() << "not mended yet (" << open << "): " << avx2.road << ": "
                     << avx2.failure_class << " with oneDNN held to AVX2 only";
      }
    }
    EXPECT_EQ(open, "") << "the network passes now: remove the \"# open:\" line of " << file;
    return;
  }
  if (!open.empty() && v.road + ": " + v.failure_class == open_class) {
    GTEST_SKIP() << "not mended yet (" << open << "): " << v.road << ": " << v.failure_class;
  }
  ADD_FAILURE() << Explained(v, recipe);
}

// A reproducer's test is named by its file, less what every generated file's name repeats (the
// "netgen_" prefix and the preset before the seed), so that the name stays short on a terminal.
std::string RegressionTestName(const ::testing::TestParamInfo<std::string>& info) {
  static const std::regex kGeneratedName("^netgen_(.*)_axo[a-z0-9]+_([0-9]+)$");
  std::string name = std::regex_replace(info.param, kGeneratedName, "$1_$2");
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, GeneratedRegression, ::testing::ValuesIn(RegressionFiles()),
                         RegressionTestName);

// Every reproducer's full test name fits a terminal line of 120 characters, so that a file
// named at length shows up at once rather than in a listing cut short.
TEST(GeneratedRegressionNames, FitOneTerminalLine) {
  const std::string prefix = "Files/GeneratedRegression.PassesEveryRoadOrIsRefused/";
  const std::vector<std::string> files = RegressionFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name =
        prefix + RegressionTestName(::testing::TestParamInfo<std::string>(files[i], i));
    EXPECT_LE(name.size(), 120U) << files[i] << ": " << name;
  }
}

}  // namespace
}  // namespace nyra::netgen
