// Quantized addition and multiplication: the documented values, both against an exact model on
// random operands, the bind-time refusal of a short rhs or output, and the rank check.
#include "interpreter/quantized_binary_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz_op_rig.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::OpRig;

// Describes a binary operation in plain integers and floats, runs it through the real operators
// and checks the result against literals, a model in wide arithmetic, or the same operator on
// smaller pieces. MakeNode turns a description into a node whose buffers belong to an OpRig;
// RunAdd and RunMul bind it, evaluate it and copy the output out before their rig is destroyed.
// The defaults, scales of 1 and zero points of 0, make the stored integers the real values, so a
// test sets just what it is about.
struct Operands {
  DataType type = DataType::Int8;
  std::vector<std::int32_t> extents{1, 1, 1, 2};
  std::vector<std::int64_t> lhs, rhs;
  float ls = 1.0f, rs = 1.0f, os = 1.0f;
  int lzp = 0, rzp = 0, ozp = 0;
  std::vector<std::int32_t> rhs_extents;  // as extents when empty
  std::vector<std::int32_t> out_extents;  // as extents when empty
};

// N can be either node type because both use the same member names. The tensor ids are fixed, so a
// second node made in the same rig would overwrite the buffers of the first; callers take a new
// rig for each node. The refusal test looks for the output id sum3 in the error text.
template <typename N>
N MakeNode(OpRig& rig, const Operands& o) {
  N node;
  node.lhs = rig.Data("lhs", o.type, o.extents, o.lhs);
  node.rhs = rig.Data("rhs", o.type, o.rhs_extents.empty() ? o.extents : o.rhs_extents, o.rhs);
  node.lhs_scale = rig.Float("ls", o.ls);
  node.lhs_zero_point = rig.Int32("lzp", o.lzp);
  node.rhs_scale = rig.Float("rs", o.rs);
  node.rhs_zero_point = rig.Int32("rzp", o.rzp);
  node.output_scale = rig.Float("os", o.os);
  node.output_zero_point = rig.Int32("ozp", o.ozp);
  node.output = rig.Zeros("sum3", o.type, o.out_extents.empty() ? o.extents : o.out_extents);
  return node;
}

// The relations refuse a QuantizedMul: the operator is bound with those of an addition of the
// same operands.
ir::QuantizedAdd StandIn(const ir::QuantizedMul& m) {
  // The output must be the same tensor as in the multiplication: BindWithRelationsOf files the
  // real node under its output id, which replaces this addition in the relations.
  return ir::QuantizedAdd{m.lhs,          m.rhs,
                          m.lhs_scale,    m.lhs_zero_point,
                          m.rhs_scale,    m.rhs_zero_point,
                          m.output_scale, m.output_zero_point,
                          m.output};
}

std::vector<std::int64_t> RunAdd(const Operands& o) {
  OpRig rig;
  const auto node = MakeNode<ir::QuantizedAdd>(rig, o);
  rig.Bind<QuantizedAddImpl>(node)->Evaluate();
  return rig.Values(node.output);
}

std::vector<std::int64_t> RunMul(const Operands& o) {
  OpRig rig;
  const auto node = MakeNode<ir::QuantizedMul>(rig, o);
  rig.BindWithRelationsOf<QuantizedMulImpl>(node, StandIn(node))->Evaluate();
  return rig.Values(node.output);
}

// ---- Exact models ----

std::int64_t Clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}
// Any type other than Int8 is taken as uint8, so these limits hold for the two 8-bit types alone.
std::int64_t TypeMin(DataType t) { return t == DataType::Int8 ? -128 : 0; }
std::int64_t TypeMax(DataType t) { return t == DataType::Int8 ? 127 : 255; }

// Each operand is brought to the output scale and rounded on its own, before the sum. With a ratio
// of 0.5, operands 1 and 1 give 0 + 0 = 0, not the 1 that rounding their sum would give.
std::vector<std::int64_t> ModelAdd(const Operands& o) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < o.lhs.size(); ++i) {
    const double lr = double{o.ls} / double{o.os};
    const double rr = double{o.rs} / double{o.os};
    // The scaling is done in double, but the result is narrowed to float before it is rounded.
    // Rounding the double directly could differ where the narrowing lands on a tie.
    const long a = std::lrintf(static_cast<float>(static_cast<double>(o.lhs[i] - o.lzp) * lr));
    const long b = std::lrintf(static_cast<float>(static_cast<double>(o.rhs[i] - o.rzp) * rr));
    // Both terms carry the output zero point when they saturate to 32 bits, so one of the two is
    // taken off again. The 64-bit sum cannot overflow.
    const std::int64_t sum =
        Clamp(a + o.ozp, INT32_MIN, INT32_MAX) + Clamp(b + o.ozp, INT32_MIN, INT32_MAX) - o.ozp;
    out.push_back(Clamp(sum, TypeMin(o.type), TypeMax(o.type)));
  }
  return out;
}

std::vector<std::int64_t> ModelMul(const Operands& o) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < o.lhs.size(); ++i) {
    const std::int64_t p = (o.lhs[i] - o.lzp) * (o.rhs[i] - o.rzp);
    // The two scales are multiplied in float and only then widened. Widening each one first would
    // keep bits that the float product drops and could change a rounded result.
    const double m = double{o.ls * o.rs} / double{o.os};
    const long q = std::lrintf(static_cast<float>(static_cast<double>(p) * m));
    out.push_back(Clamp(o.ozp + q, TypeMin(o.type), TypeMax(o.type)));
  }
  return out;
}

// ---- The documented values ----

TEST(QuantizedAddImpl, SaturatesToTheOutputRange) {
  Operands o;
  o.lhs = {100, -100};
  o.rhs = {100, -100};
  EXPECT_EQ(RunAdd(o), (std::vector<std::int64_t>{127, -128}));
}

TEST(QuantizedAddImpl, RoundsTiesToEven) {
  Operands o;
  o.ls = 0.5f;
  o.lhs = {1, 3};  // 0.5 rounds to 0, 1.5 to 2
  o.rhs = {0, 0};
  EXPECT_EQ(RunAdd(o), (std::vector<std::int64_t>{0, 2}));
}

TEST(QuantizedAddImpl, Uint8TermsMeetTheOutputZeroPoint) {
  // Both terms are -100 after scaling: A = B = 28 and 28 + 28 - 128 = -72 gives 0.
  Operands o;
  o.type = DataType::UInt8;
  o.lzp = o.rzp = 100;
  o.ozp = 128;
  // In the second pair both operands equal their zero point, so the sum is 128 + 128 - 128 = 128,
  // the output's own zero.
  o.lhs = {0, 100};
  o.rhs = {0, 100};
  EXPECT_EQ(RunAdd(o), (std::vector<std::int64_t>{0, 128}));
}

// The combined scale is 0.5 * 0.5 = 0.25: 10 * 10 gives 25, and 40 * 40 gives 400, which is
// clamped to 255.
TEST(QuantizedMulImpl, ScalesTheProductAndSaturates) {
  Operands o;
  o.type = DataType::UInt8;
  o.ls = o.rs = 0.5f;
  o.lhs = {10, 40};
  o.rhs = {10, 40};
  EXPECT_EQ(RunMul(o), (std::vector<std::int64_t>{25, 255}));
}

// ---- Random operands against the models ----

Operands RandomOperands(std::mt19937& rng, DataType type) {
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The lower bound keeps the output scale away from zero and the ratio of two scales at about 100
  // or less, so an addition term stays near 25,500 at most, far inside 32 bits.
  const auto scale = [&] { return std::uniform_real_distribution<float>(0.002f, 0.2f)(rng); };
  Operands o;
  o.type = type;
  o.extents = {pick(1, 2), pick(1, 3), pick(1, 5), pick(1, 7)};
  const std::size_t count =
      static_cast<std::size_t>(o.extents[0] * o.extents[1] * o.extents[2] * o.extents[3]);
  const int lo = static_cast<int>(TypeMin(type));
  const int hi = static_cast<int>(TypeMax(type));
  for (std::size_t i = 0; i < count; ++i) {
    o.lhs.push_back(pick(lo, hi));
    o.rhs.push_back(pick(lo, hi));
  }
  o.ls = scale();
  o.rs = scale();
  o.os = scale();
  o.lzp = pick(lo, hi);
  o.rzp = pick(lo, hi);
  o.ozp = pick(lo, hi);
  return o;
}

TEST(QuantizedBinaryOps, EqualTheExactModelsOnRandomOperands) {
  // The fixed seed repeats the same sequence of draws on each run. Every draw advances this one
  // generator, so adding or reordering draws changes all later cases.
  std::mt19937 rng(5);
  for (int k = 0; k < 40; ++k) {
    const Operands o = RandomOperands(rng, k % 2 == 0 ? DataType::Int8 : DataType::UInt8);
    EXPECT_EQ(RunAdd(o), ModelAdd(o)) << "add " << k;
    EXPECT_EQ(RunMul(o), ModelMul(o)) << "mul " << k;
  }
}

// Operands of a quarter million elements and more are looked up in the kernel's results on
// every operand pair: the same bytes as the kernel's walk (and as the exact models), for either
// element type, saturating scales, zero points outside the element range and a zero output
// scale.
TEST(QuantizedBinaryOps, LookUpOnLargeOperandsEqualsTheKernel) {
  struct Case {
    DataType type;
    float ls, rs, os;
    int lzp, rzp, ozp;
  };
  // In the second row one lhs step moves the sum by 0.5 / 0.01 = 50, so results soon saturate. The
  // third has all its zero points outside int8, and the last divides by a zero output scale.
  const Case cases[] = {
      {DataType::Int8, 0.05f, 0.07f, 0.06f, -3, 5, 2},
      {DataType::UInt8, 0.5f, 0.25f, 0.01f, 128, 0, 255},
      {DataType::Int8, 1e-3f, 3.0f, 0.7f, 300, -400, -129},
      {DataType::UInt8, 0.02f, 0.03f, 0.0f, 10, 250, 7},
  };
  std::mt19937 rng(95);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lzp " << c.lzp << " rzp " << c.rzp << " os " << c.os);
    Operands o;
    o.type = c.type;
    // This makes 263,538 elements, just over a quarter million, while the halves used below have
    // 131,769 and stay under it.
    o.extents = {1, 2, 363, 363};
    o.ls = c.ls;
    o.rs = c.rs;
    o.os = c.os;
    o.lzp = c.lzp;
    o.rzp = c.rzp;
    o.ozp = c.ozp;
    const std::int64_t lo = TypeMin(c.type);
    const std::size_t count = std::size_t{2} * 363 * 363;
    // The first 65,536 elements count through the pairs with lhs as the high digit: i = 257 gives
    // lo + 1 on both sides.
    for (std::size_t i = 0; i < count; ++i) {
      // Every pair once, then random pairs.
      o.lhs.push_back(i < 65536 ? lo + static_cast<std::int64_t>(i / 256) : lo + rng() % 256);
      o.rhs.push_back(i < 65536 ? lo + static_cast<std::int64_t>(i % 256) : lo + rng() % 256);
    }
    for (const bool mul : {false, true}) {
      OpRig rig;
      std::vector<std::int64_t> looked_up;
      std::vector<std::int64_t> walked(count);
      if (mul) {
        const auto node = MakeNode<ir::QuantizedMul>(rig, o);
        rig.BindWithRelationsOf<QuantizedMulImpl>(node, StandIn(node))->Evaluate();
        looked_up = rig.Values(node.output);
      } else {
        const auto node = MakeNode<ir::QuantizedAdd>(rig, o);
        rig.Bind<QuantizedAddImpl>(node)->Evaluate();
        looked_up = rig.Values(node.output);
      }
      // The kernel's own walk, in pieces below the table's threshold.
      const std::size_t piece = count / 2;
      // The count is even, so this makes two pieces. Flattening them to one row is harmless, since
      // each output element depends only on the operand elements at its own index.
      for (std::size_t at = 0; at < count; at += piece) {
        Operands part = o;
        part.extents = {1, 1, 1, static_cast<std::int32_t>(std::min(piece, count - at))};
        part.lhs.assign(o.lhs.begin() + static_cast<std::ptrdiff_t>(at),
                        o.lhs.begin() + static_cast<std::ptrdiff_t>(at + part.extents[3]));
        part.rhs.assign(o.rhs.begin() + static_cast<std::ptrdiff_t>(at),
                        o.rhs.begin() + static_cast<std::ptrdiff_t>(at + part.extents[3]));
        const std::vector<std::int64_t> values = mul ? RunMul(part) : RunAdd(part);
        std::copy(values.begin(), values.end(), walked.begin() + static_cast<std::ptrdiff_t>(at));
      }
      EXPECT_EQ(looked_up, walked) << (mul ? "mul" : "add");
      // With a zero output scale the model's ratios are infinite, and lrintf has no defined result
      // for infinity or NaN, so that case compares only the two runs of the operator.
      if (c.os != 0.0f) {
        EXPECT_EQ(looked_up, mul ? ModelMul(o) : ModelAdd(o)) << "model";
      }
    }
  }
}

// ---- Refusals ----

TEST(QuantizedBinaryOps, RefuseARhsOrOutputShorterThanLhs) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> rhs_extents, out_extents;
    const char* text;
  };
  const Case cases[] = {
      {"rhs", {1, 1, 1, 1}, {}, "rhs size >= lhs size (1 vs. 2)"},
      {"output", {}, {1, 1, 1, 1}, "output size >= lhs size (1 vs. 2)"},
  };
  for (const Case& c : cases) {
    Operands o;
    o.rhs_extents = c.rhs_extents;
    o.out_extents = c.out_extents;
    // A case with a one-element rhs still gets two values here; the second lands in the spare
    // element that the rig adds to each buffer.
    o.lhs = {1, 2};
    o.rhs = {1, 2};
    for (const bool mul : {false, true}) {
      OpRig rig;
      // Binding alone must throw, so Evaluate is not called. Without the ADD_FAILURE after it, a
      // bind that succeeds would let the test pass unnoticed.
      try {
        if (mul) {
          const auto node = MakeNode<ir::QuantizedMul>(rig, o);
          rig.BindWithRelationsOf<QuantizedMulImpl>(node, StandIn(node));
        } else {
          rig.Bind<QuantizedAddImpl>(MakeNode<ir::QuantizedAdd>(rig, o));
        }
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
        EXPECT_NE(what.find(mul ? "QuantizedMul sum3" : "QuantizedAdd sum3"), std::string::npos)
            << what;
      }
    }
  }
}

TEST(QuantizedBinaryOpsDeathTest, WalkNeedsRank4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Operands o;
  // Two elements on every side satisfy the size checks, which leaves the rank as the reason for
  // the failure.
  o.extents = {1, 2};
  o.lhs = {1, 2};
  o.rhs = {1, 2};
  EXPECT_CHECK_FAILURE(RunAdd(o), "Only 4 dim output supported");
}

}  // namespace
}  // namespace nyra::execute::interpreter
