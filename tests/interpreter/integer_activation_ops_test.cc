// The stand-alone integer activations: the documented tables, SiLU against a model of its float
// steps, the choice of the element type, the rank check and the bind-time refusal.
#include "interpreter/integer_activation_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz_op_rig.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::OpRig;
using Values = std::vector<std::int64_t>;

// Fields stand in the order that the brace lists of the case tables further down rely on, so a new
// member belongs at the end. With the defaults, both scales are equal and both zero points 0, so
// LeakyReLU hands a positive input back unchanged.
struct Quant {
  DataType type = DataType::Int8;
  float is = 0.1f, os = 0.1f;
  int izp = 0, ozp = 0;
};

// Puts the values along the last of four dimensions. Rank 4 matters because SiLU's evaluation
// rejects other ranks.
std::vector<std::int32_t> Extents(const Values& v) {
  return {1, 1, 1, static_cast<std::int32_t>(v.size())};
}

// Binds and evaluates one node in a rig of its own, then reads the output back. The function has
// the node type's name, so the type needs its ir:: qualifier in here.
Values LeakyReLU(const Quant& q, double slope, const Values& input) {
  OpRig rig;
  ir::LeakyReLU node;
  node.input = rig.Data("in", q.type, Extents(input), input);
  node.input_scale = rig.Float("is", q.is);
  node.input_zero_point = rig.Int32("izp", q.izp);
  node.output_scale = rig.Float("os", q.os);
  node.output_zero_point = rig.Int32("ozp", q.ozp);
  node.negative_slope = slope;
  node.output = rig.Zeros("act", q.type, Extents(input));
  rig.Bind<LeakyReLUImpl>(node)->Evaluate();
  return rig.Values(node.output);
}

Values HSwish(const Quant& q, const Values& input) {
  OpRig rig;
  ir::HSwish node;
  node.input = rig.Data("in", q.type, Extents(input), input);
  node.input_scale = rig.Float("is", q.is);
  node.input_zero_point = rig.Int32("izp", q.izp);
  node.output_scale = rig.Float("os", q.os);
  node.output_zero_point = rig.Int32("ozp", q.ozp);
  node.output = rig.Zeros("act", q.type, Extents(input));
  rig.Bind<HSwishImpl>(node)->Evaluate();
  return rig.Values(node.output);
}

// Builds the node without binding it, so that callers can alter it or hand in extents of another
// rank. The tensors are created in the caller's rig, and that same rig has to bind the node and
// read its output.
ir::SiLU SiLUNode(OpRig& rig, const Quant& q, float ss, int szp, const Values& input,
                  std::vector<std::int32_t> extents) {
  ir::SiLU node;
  node.input = rig.Data("in", q.type, extents, input);
  node.input_scale = rig.Float("is", q.is);
  node.input_zero_point = rig.Int32("izp", q.izp);
  node.sigmoid_scale = rig.Float("ss", ss);
  node.sigmoid_zero_point = rig.Int32("szp", szp);
  node.output_scale = rig.Float("os", q.os);
  node.output_zero_point = rig.Int32("ozp", q.ozp);
  node.output = rig.Zeros("act", q.type, extents);
  return node;
}

Values SiLU(const Quant& q, float ss, int szp, const Values& input) {
  OpRig rig;
  const ir::SiLU node = SiLUNode(rig, q, ss, szp, input, Extents(input));
  rig.Bind<SiLUImpl>(node)->Evaluate();
  return rig.Values(node.output);
}

// ---- The documented tables ----

TEST(LeakyReLUImpl, Int8Table) {
  // With equal scales a negative input is just multiplied by the slope: -50 gives -5, -5 gives
  // -0.5 and rounds to -1, -128 gives -12.8 and rounds to -13. A positive 100 is kept.
  EXPECT_EQ(LeakyReLU(Quant{}, 0.1, {-50, -5, -128, 100}), (Values{-5, -1, -13, 100}));
  Quant q;
  q.os = 0.05f;
  // 100 * 0.1 / 0.05 is 200, which saturates at 127.
  EXPECT_EQ(LeakyReLU(q, 0.1, {100}), (Values{127}));
}

TEST(LeakyReLUImpl, Uint8Table) {
  Quant q;
  q.type = DataType::UInt8;
  q.is = q.os = 0.05f;
  q.izp = q.ozp = 128;
  // The slope acts on the distance from the zero point: 0 is 128 below it, -128 * 0.2 = -25.6, and
  // 128 - 25.6 rounds to 102. Likewise 118 becomes 128 - 2 = 126, while 200 lies above the zero
  // point and stays.
  EXPECT_EQ(LeakyReLU(q, 0.2, {0, 118, 128, 200}), (Values{102, 126, 128, 200}));
}

TEST(HSwishImpl, Int8Table) {
  Quant q;
  q.os = 0.05f;
  // The real function is x * min(max(x + 3, 0), 6) / 6. Input -10 is x = -1, giving -1 * 2 / 6 =
  // -0.333, and dividing by 0.05 gives -6.67, so -7. From x = 3 upwards it is x itself: 30 gives
  // 60, and 100 would give 200 but saturates at 127.
  EXPECT_EQ(HSwish(q, {-40, -30, -10, 0, 10, 20, 30, 40, 100}),
            (Values{0, 0, -7, 0, 13, 33, 60, 80, 127}));
}

TEST(SiLUImpl, InputAtItsZeroPointGivesTheOutputZeroPoint) {
  Quant q;
  q.type = DataType::UInt8;
  q.izp = 100;
  q.ozp = 37;
  q.is = 0.05f;
  q.os = 0.03f;
  // The input's distance from its zero point is a factor of the product, so it is 0 here whatever
  // the sigmoid is, and just the output zero point 37 remains.
  EXPECT_EQ(SiLU(q, 1.0f / 255.0f, 0, {100, 100}), (Values{37, 37}));
}

// ---- SiLU against its steps, written out here ----

std::int64_t Clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// The mix of float and double is part of the model: doing a step in the other width can move a
// result across a rounding boundary. Example with is 0.07, izp -3, os 0.04, ozp -20, ss 1/256, szp
// -128 and x = 7: f = 0.7, the sigmoid 0.668 becomes s = 43, p = 10 * 171 = 1710, the scaled
// product 11.69 rounds to 12, and the output is -8.
Values ModelSiLU(const Quant& q, float ss, int szp, const Values& input) {
  const std::int64_t lo = q.type == DataType::Int8 ? -128 : 0;
  const std::int64_t hi = q.type == DataType::Int8 ? 127 : 255;
  Values out;
  for (const std::int64_t x : input) {
    const float f = static_cast<float>(x - q.izp) * q.is;
    const float sigmoid = static_cast<float>(1.0 / (static_cast<double>(std::exp(-f)) + 1.0));
    // The zero point is added before rounding, and roundf takes halves away from zero. The clamp
    // is needed near 1: for f = 9.1 with ss 1/256 and szp -128 the rounded value is 128, one above
    // the int8 maximum.
    const std::int64_t s =
        Clamp(static_cast<std::int64_t>(std::roundf(sigmoid / ss + szp)), lo, hi);
    const std::int64_t p = (x - q.izp) * (s - szp);
    // The scales are multiplied in float and only then widened, so the float rounding of that
    // product is kept.
    const double m = double{q.is * ss} / double{q.os};
    // lrintf follows the current rounding mode, by default halves to even, unlike the roundf used
    // for the sigmoid.
    const long r = std::lrintf(static_cast<float>(static_cast<double>(p) * m));
    out.push_back(Clamp(q.ozp + r, lo, hi));
  }
  return out;
}

TEST(SiLUImpl, EqualsItsStepsOnEveryInput) {
  for (const DataType type : {DataType::Int8, DataType::UInt8}) {
    Quant q;
    q.type = type;
    q.is = 0.07f;
    q.os = 0.04f;
    q.izp = type == DataType::Int8 ? -3 : 120;
    q.ozp = type == DataType::Int8 ? -20 : 15;
    const int szp = type == DataType::Int8 ? -128 : 0;
    Values input;
    // The counter is an int so that it can step past 127 or 255 and end the loop; an 8-bit counter
    // would wrap round.
    for (int v = type == DataType::Int8 ? -128 : 0; v <= (type == DataType::Int8 ? 127 : 255);
         ++v) {
      input.push_back(v);
    }
    EXPECT_EQ(SiLU(q, 1.0f / 256.0f, szp, input), ModelSiLU(q, 1.0f / 256.0f, szp, input));
  }
}

// ---- Large inputs: the values looked up in the worker's results ----

// The worker's own walk over the node's elements, into a tensor of its own ("ref").
template <typename T, typename N>
Values WorkerWalk(OpRig& rig, N node, std::initializer_list<const ir::Tensor*> tensors) {
  // The node is taken by value, so redirecting its output here leaves the caller's node and its
  // already computed result untouched.
  node.output = rig.Zeros("ref", node.input.type, node.input.shape.shape);
  BufferMap bufs;
  // EvaluateImpl gets its buffers through this map, keyed by tensor id. The caller therefore lists
  // the node's scale and zero point tensors; input and output are added below.
  for (const ir::Tensor* t : tensors) bufs[t->id] = rig.Pointer(*t);
  bufs[node.input.id] = rig.Pointer(node.input);
  bufs[node.output.id] = rig.Pointer(node.output);
  EvaluateImpl<T>(node, bufs);
  return rig.Values(node.output);
}

// From a thousand elements the activations look their elements up in the worker's results on
// the 256 input values: the same bytes as the worker's walk, for either element type, with
// saturation at both ends, zero points far outside the element range, a zero output scale
// (infinities and NaN), odd lengths and every input value at many positions.
TEST(IntegerActivations, LookUpEqualsTheWorkersWalk) {
  struct Case {
    Quant q;
    double slope;
    float ss;
    int szp;
  };
  // Each row is type, is, os, izp, ozp, then slope, ss and szp. In the fourth row os is 0 and izp
  // 255, so for LeakyReLU input 255 leads to 0 / 0 and smaller inputs to a negative number over 0.
  // The form -2147483647 - 1 spells the smallest int without a literal too large for int.
  const Case cases[] = {
      {{DataType::Int8, 0.1f, 0.1f, 0, 0}, 0.1, 1.0f / 256.0f, -128},
      {{DataType::UInt8, 0.05f, 0.02f, 128, 3}, 0.2, 1.0f / 256.0f, 0},
      {{DataType::Int8, 0.3f, 0.001f, -128, 127}, 0.01, 1.0f / 128.0f, -100},
      {{DataType::UInt8, 1.0f, 0.0f, 255, 10}, 0.5, 1.0f / 256.0f, 7},
      {{DataType::Int8, 1e-3f, 2e-3f, 2147483647, -2147483647 - 1}, 0.3, 0.01f, 3},
      {{DataType::UInt8, 0.02f, 0.5f, -2147483647 - 1, 2147483647}, 0.0, 0.02f, 300},
  };
  // These hold 1027 and 1326 elements, both above the thousand from which the lookup is used.
  // Smaller shapes would compare the walk with itself.
  const std::vector<std::vector<std::int32_t>> shapes = {{1, 1, 1, 1027}, {2, 3, 13, 17}};
  std::mt19937 rng(95);
  for (const Case& c : cases) {
    for (const auto& extents : shapes) {
      SCOPED_TRACE(::testing::Message()
                   << "case izp " << c.q.izp << " ozp " << c.q.ozp << " os " << c.q.os << ", "
                   << extents[0] * extents[1] * extents[2] * extents[3] << " elements");
      const std::int64_t lo = c.q.type == DataType::Int8 ? -128 : 0;
      Values input(static_cast<std::size_t>(extents[0]) * extents[1] * extents[2] * extents[3]);
      for (std::size_t i = 0; i < input.size(); ++i) {
        // The first 256 elements run through every byte value in order, the rest are random. Where
        // the generator's type is 64 bits wide, adding it to a negative lo wraps, and storing the
        // sum as int64 gives the intended value again, such as -128 + 5 = -123.
        input[i] = i < 256 ? lo + static_cast<std::int64_t>(i) : lo + rng() % 256;
      }
      const bool int8 = c.q.type == DataType::Int8;
      {
        OpRig rig;
        ir::LeakyReLU node;
        node.input = rig.Data("in", c.q.type, extents, input);
        node.input_scale = rig.Float("is", c.q.is);
        node.input_zero_point = rig.Int32("izp", c.q.izp);
        node.output_scale = rig.Float("os", c.q.os);
        node.output_zero_point = rig.Int32("ozp", c.q.ozp);
        node.negative_slope = c.slope;
        node.output = rig.Zeros("act", c.q.type, extents);
        rig.Bind<LeakyReLUImpl>(node)->Evaluate();
        // A named list keeps its backing array alive until the end of the block, and the pointers
        // refer to members of the local node, so both outlast the walk.
        const std::initializer_list<const ir::Tensor*> scalars = {
            &node.input_scale, &node.input_zero_point, &node.output_scale, &node.output_zero_point};
        EXPECT_EQ(rig.Values(node.output), int8 ? WorkerWalk<std::int8_t>(rig, node, scalars)
                                                : WorkerWalk<std::uint8_t>(rig, node, scalars))
            << "LeakyReLU";
      }
      {
        OpRig rig;
        ir::HSwish node;
        node.input = rig.Data("in", c.q.type, extents, input);
        node.input_scale = rig.Float("is", c.q.is);
        node.input_zero_point = rig.Int32("izp", c.q.izp);
        node.output_scale = rig.Float("os", c.q.os);
        node.output_zero_point = rig.Int32("ozp", c.q.ozp);
        node.output = rig.Zeros("act", c.q.type, extents);
        rig.Bind<HSwishImpl>(node)->Evaluate();
        const std::initializer_list<const ir::Tensor*> scalars = {
            &node.input_scale, &node.input_zero_point, &node.output_scale, &node.output_zero_point};
        EXPECT_EQ(rig.Values(node.output), int8 ? WorkerWalk<std::int8_t>(rig, node, scalars)
                                                : WorkerWalk<std::uint8_t>(rig, node, scalars))
            << "HSwish";
      }
      {
        OpRig rig;
        const ir::SiLU node = SiLUNode(rig, c.q, c.ss, c.szp, input, extents);
        rig.Bind<SiLUImpl>(node)->Evaluate();
        const std::initializer_list<const ir::Tensor*> scalars = {
            &node.input_scale,        &node.input_zero_point, &node.sigmoid_scale,
            &node.sigmoid_zero_point, &node.output_scale,     &node.output_zero_point};
        EXPECT_EQ(rig.Values(node.output), int8 ? WorkerWalk<std::int8_t>(rig, node, scalars)
                                                : WorkerWalk<std::uint8_t>(rig, node, scalars))
            << "SiLU";
      }
    }
  }
}

// ---- Element type, checks, refusals ----

TEST(IntegerActivations, NonInt8InputsAreReadUnsigned) {
  // The byte 200 is 200 as uint8 and -56 as int8.
  Quant u;
  u.type = DataType::UInt8;
  u.os = 1.0f;
  u.is = 1.0f;
  // With unit scales and zero points of 0, an unsigned 200 is positive and passes through.
  EXPECT_EQ(LeakyReLU(u, 0.5, {200}), (Values{200}));
  Quant s = u;
  s.type = DataType::Int8;
  // The same byte read as -56 is negative and takes the slope: -56 * 0.5 = -28.
  EXPECT_EQ(LeakyReLU(s, 0.5, {200}), (Values{-28}));
}

TEST(IntegerActivations, RefuseAnOutputShorterThanTheInput) {
  OpRig rig;
  ir::SiLU node = SiLUNode(rig, Quant{}, 0.01f, 0, {1, 2}, {1, 1, 1, 2});
  node.output = rig.Zeros("act", DataType::Int8, {1, 1, 1, 1});
  try {
    // The refusal has to come from binding, as Evaluate is not called here. ADD_FAILURE is reached
    // only if nothing was thrown, and an exception of another type escapes the handler and fails
    // the test.
    rig.Bind<SiLUImpl>(node);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("output size >= input size (1 vs. 2)"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("SiLU act: "), std::string::npos) << e.what();
  }
}

TEST(IntegerActivationsDeathTest, SiLUNeedsRank4) {
  // In this style the child process runs the test afresh from the start instead of continuing from
  // a bare fork, which is the sounder choice where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OpRig rig;
  const ir::SiLU node = SiLUNode(rig, Quant{}, 0.01f, 0, {1, 2}, {1, 1, 2});
  // Binding accepts the rank 3 node and stays outside the macro, so the expected death can come
  // only from Evaluate.
  auto op = rig.Bind<SiLUImpl>(node);
  EXPECT_CHECK_FAILURE(op->Evaluate(),
                       "Unsupported combination on output shape rank and axis: 3, 1");
}

}  // namespace
}  // namespace nyra::execute::interpreter
