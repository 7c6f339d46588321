// Every node struct against its stored member order: the bytes libnop writes must be the
// members' own encodings in the stored order, read back unchanged, and an empty node must
// hold the empty values. The member lists below are written from the node tables, so a
// swapped, missing or mistyped member in a node's libnop list fails here.
#include "ir/nodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "base/nop_utils.h"
#include "ir/node_variant.h"

namespace nyra::ir {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Visits the members of a node in stored order. In Fill mode it gives each member a value
// distinct from every other member (and from its empty value) and records the member's own
// encoding; in CheckEmpty mode it expects the empty value and records that. Each method
// takes the exact member type by reference, so a member of another type does not compile.
class Members {
 public:
  // The same member list runs in both modes: kFill writes to the node, kCheckEmpty only reads it.
  // Both record encodings, so Expected works after either.
  enum class Mode { kFill, kCheckEmpty };
  explicit Members(Mode mode) : mode_(mode) {}

  // One number k feeds the type, the first dimension and the id. As third member a tensor gets
  // shape {3, 2} and id "t3", so two tensors differ even when the modulus gives them the same
  // type. The modulus also keeps the type valid, since reading rejects other values.
  Members& T(Tensor& t) {
    if (Filling()) {
      const std::int32_t k = Next();
      t = Tensor{static_cast<DataType>(k % kDataTypeCount), Shape({k, 2}, layout::HW),
                 "t" + std::to_string(k)};
    } else {
      // The comparison with Tensor{} alone would still pass if the defaults of Tensor changed,
      // because both sides would change together. The three checks below pin the defaults
      // themselves.
      EXPECT_EQ(NopSerialize(t), NopSerialize(Tensor{})) << "member " << count_;
      EXPECT_TRUE(t.id.empty());
      EXPECT_EQ(t.type, DataType::UInt8);
      EXPECT_EQ(t.shape.layout, layout::x);
    }
    return Record(t);
  }
  // Peek supplies the number without using it up, and Scalar advances the counter afterwards. The
  // fourth member of a node, if an I32, is therefore 1004.
  Members& I32(std::int32_t& v) { return Scalar(v, static_cast<std::int32_t>(1000 + Peek())); }
  // 40000 is above the int16 maximum of 32767, so handling the member as signed would change its
  // value.
  Members& U16(std::uint16_t& v) { return Scalar(v, static_cast<std::uint16_t>(40000 + Peek())); }
  // 3000000000 is above the int32 maximum of 2147483647, which makes the value depend on an
  // unsigned type.
  Members& U32(std::uint32_t& v) {
    return Scalar(v, static_cast<std::uint32_t>(3000000000u + Peek()));
  }
  // A quarter, like the eighth used for doubles, is exact in binary, so the value survives the
  // round trip without rounding.
  Members& F32(float& v) { return Scalar(v, static_cast<float>(Peek()) + 0.25f); }
  Members& F64(double& v) { return Scalar(v, static_cast<double>(Peek()) + 0.125); }
  // Follows the parity of the counter, so neighbouring flags get opposite values. The three flags
  // of ActInternal at positions 8 to 10 become false, true, false.
  Members& B(bool& v) { return Scalar(v, Peek() % 2 == 1); }
  // Accepts whichever enum type the node declares, so unlike the methods for fixed types it does
  // not pin the member's type, only that it is an enum.
  template <class E>
  Members& Enum(E& v) {
    static_assert(std::is_enum_v<E>);
    // Observer DataTypes must stay valid; other enums are stored unchecked.
    if constexpr (std::is_same_v<E, DataType>) {
      // The general rule would give the dtype of an observer, its fifth member, the value 15, and
      // reading the node back would then throw.
      return Scalar(v, DataType::Int32);
    } else {
      // Neighbouring enums get neighbouring values, such as 12, 13 and 14 for target, mode and
      // scheme of an observer, so exchanging two of them changes the bytes.
      return Scalar(v, static_cast<E>(10 + Peek()));
    }
  }
  Members& Str(std::string& s) { return Scalar(s, "text " + std::to_string(Peek())); }
  // The first two elements are the same for all nodes; the last carries the counter. All are exact
  // in binary.
  Members& F32s(std::vector<float>& v) {
    return Scalar(v, std::vector<float>{0.5f, -1.5f, static_cast<float>(Peek())});
  }
  // Mixes a negative element with 70000, which does not fit in 16 bits, so a narrowed or unsigned
  // element type would alter the data.
  Members& I32s(std::vector<std::int32_t>& v) {
    return Scalar(v, std::vector<std::int32_t>{-7, 70000, Peek()});
  }
  // Uses both ends of the int8 range. The cast of the counter keeps its value up to 127, far above
  // the 15 members of the largest node in the table.
  Members& I8s(std::vector<std::int8_t>& v) {
    return Scalar(v, std::vector<std::int8_t>{-128, 127, static_cast<std::int8_t>(Peek())});
  }
  // The two elements differ in type, rank, layout and id, so a reader that swapped them or kept
  // just one would not reproduce the bytes.
  Members& Tensors(std::vector<Tensor>& v) {
    if (Filling()) {
      const std::int32_t k = Next();
      v = {Tensor{DataType::Int8, Shape({k}, layout::C), "a" + std::to_string(k)},
           Tensor{DataType::Float32, Shape({2, k}, layout::HW), "b" + std::to_string(k)}};
    } else {
      EXPECT_TRUE(v.empty());
    }
    return Record(v);
  }
  // k moves through the three positions of the entries, so no two entries are equal and their
  // order in the sequence counts.
  Members& Axes(std::vector<TransposeAxisData>& v) {
    const std::int32_t k = Next();
    if (Filling()) {
      v = {{k, 1, 2}, {3, k, 0}, {4, 0, k}};
    } else {
      EXPECT_TRUE(v.empty());
    }
    return Record(v);
  }
  // Steps of 100 keep the four fields apart: as second member the padding holds 2, 102, 202 and
  // 302. Counters stay well below 100, so the ranges of different members do not meet.
  Members& Pad(Padding& p) {
    const std::int32_t k = Next();
    if (Filling()) {
      p = Padding{k, k + 100, k + 200, k + 300};
    } else {
      EXPECT_TRUE(p.t == 0 && p.b == 0 && p.l == 0 && p.r == 0);
    }
    return Record(p);
  }
  // Takes the strides, whereas Str takes a string. Strides and Dilations both hold just h and w,
  // so the counter is what separates them: in Conv2d the dilations are 1 and 101, the strides 3
  // and 103.
  Members& Str2(Strides& s) {
    const std::int32_t k = Next();
    if (Filling()) {
      s = Strides{k, k + 100};
    } else {
      EXPECT_TRUE(s.h == 0 && s.w == 0);
    }
    return Record(s);
  }
  Members& Dil(Dilations& d) {
    const std::int32_t k = Next();
    if (Filling()) {
      d = Dilations{k, k + 100};
    } else {
      EXPECT_TRUE(d.h == 0 && d.w == 0);
    }
    return Record(d);
  }

  // The structure encoding of the recorded members.
  Bytes Expected() const {
    // The frame is put together by hand instead of being taken from a serialised node, so it
    // checks libnop's output independently. A node of five members starts with 0xB9 and 5,
    // followed by the members with nothing between them.
    Bytes out = {0xB9};
    const Bytes count = NopSerialize(static_cast<std::uint64_t>(count_));
    out.insert(out.end(), count.begin(), count.end());
    out.insert(out.end(), members_.begin(), members_.end());
    return out;
  }
  std::size_t count() const { return count_; }

 private:
  bool Filling() const { return mode_ == Mode::kFill; }
  // Leaves the counter alone, so a caller can build its value before Scalar advances.
  std::int32_t Peek() const { return next_; }
  std::int32_t Next() { return next_++; }

  // Sets v to `filled` in Fill mode, expects the value-initialised value otherwise.
  template <class V, class F>
  Members& Scalar(V& v, F&& filled) {
    // The caller has already built the filled value, which goes unused in the empty mode.
    if (Filling()) {
      v = std::forward<F>(filled);
    } else {
      // For an enum V{} is the enumerator with value zero, so an empty node must hold that one;
      // for a bool it is false and for strings and vectors the empty container.
      EXPECT_TRUE(v == V{}) << "member " << count_;
    }
    // Must come after the value was built from Peek, and runs in both modes.
    Next();
    return Record(v);
  }

  // Goes through the same serialiser as the node itself. The expected bytes therefore pin the
  // order, number and types of a node's members, but not the inner format of a Tensor or Padding,
  // which would change on both sides alike.
  template <class V>
  Members& Record(const V& v) {
    const Bytes b = NopSerialize(v);
    members_.insert(members_.end(), b.begin(), b.end());
    ++count_;
    return *this;
  }

  Mode mode_;
  // Starts at 1 because a first value of 0 would equal the empty value for members that store the
  // counter itself.
  std::int32_t next_ = 1;
  // Kept apart from next_, which T and Tensors do not advance in the empty mode. While a member is
  // being checked it is that member's zero-based position, as shown in failure messages.
  std::size_t count_ = 0;
  Bytes members_;
};

// Hides the node type behind run, so that cases for different node structs fit in one vector and
// one parameterised suite.
struct NodeCase {
  std::string name;
  std::int32_t internal_index;
  std::int32_t external_index;  // -1: internal only
  std::size_t member_count;
  // Receives the case as an argument instead of capturing it. Cases are copied into the vector and
  // by GoogleTest, and a captured pointer would still refer to the earlier object.
  std::function<void(const NodeCase&)> run;
};

// GoogleTest finds this by argument-dependent lookup and prints the node name in failures instead
// of the raw bytes of the struct.
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

// Checks an empty node, then a filled one, then the filled one inside the variants. Later steps
// reuse the bytes of the filled node, so those have to be proved right first.
template <class N>
void CheckNode(const NodeCase& c, const std::function<void(N&, Members&)>& list) {
  {
    // Lasts until the end of the block, so failures raised inside Members also say that they
    // concern the empty node.
    SCOPED_TRACE("empty node");
    N empty;
    Members m(Members::Mode::kCheckEmpty);
    list(empty, m);
    // Comparing with the table's number catches a list and a table entry that were not changed
    // together.
    EXPECT_EQ(m.count(), c.member_count);
    EXPECT_EQ(NopSerialize(empty), m.Expected());
  }
  N node;
  // A new recorder is needed: the one above already holds the empty members and has another mode.
  Members m(Members::Mode::kFill);
  list(node, m);
  EXPECT_EQ(m.count(), c.member_count);
  const Bytes bytes = NopSerialize(node);
  // Stops here on a mismatch, because bytes in the wrong order would make the reads below fail for
  // the same reason.
  ASSERT_EQ(bytes, m.Expected()) << "stored member order differs";
  // Nodes are compared through their bytes, which needs no equality operator. A member skipped by
  // the reader keeps its empty value and makes the second serialisation differ.
  const N back = NopDeserialize<N>(bytes);
  EXPECT_EQ(NopSerialize(back), bytes) << "a member was lost on reading";
  const N copy = back;
  EXPECT_EQ(NopSerialize(copy), bytes) << "copy lost a member";

  // In a variant the index precedes the structure.
  InternalNodeVariant internal{node};
  EXPECT_EQ(internal.index(), c.internal_index);
  const Bytes internal_bytes = NopSerialize(internal);
  // The variant form is a tag, the index and then the unchanged bytes of the node. A Conv2d starts
  // with 0xB8, 7, 0xB9, 8: variant, index 7, structure, eight members.
  Bytes expected_internal = {0xB8};
  const Bytes index_bytes = NopSerialize(c.internal_index);
  expected_internal.insert(expected_internal.end(), index_bytes.begin(), index_bytes.end());
  expected_internal.insert(expected_internal.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(internal_bytes, expected_internal);
  const auto internal_back = NopDeserialize<InternalNodeVariant>(internal_bytes);
  // Must hold before get is dereferenced below.
  ASSERT_TRUE(internal_back.is<N>());
  EXPECT_EQ(NopSerialize(*internal_back.get<N>()), bytes);
  // Ties the compile-time index constants to the handwritten table, so both have to be edited when
  // a node moves.
  EXPECT_EQ(kInternalIndexOf<N>, c.internal_index);
  EXPECT_EQ(kExternalIndexOf<N>, c.external_index);

  // For an internal-only node the constant is -1 and the block is discarded at compile time, since
  // NodeVariant has no alternative to hold that node.
  if constexpr (kExternalIndexOf<N> >= 0) {
    NodeVariant external{node};
    // The two indices part after Int8VecConstant: ActRegular and ActResidual take 17 and 18
    // internally only, so Upsampling is 19 internally but 17 externally.
    EXPECT_EQ(external.index(), c.external_index);
    const auto external_back = NopDeserialize<NodeVariant>(NopSerialize(external));
    ASSERT_TRUE(external_back.is<N>());
    EXPECT_EQ(NopSerialize(*external_back.get<N>()), bytes);
  }
}

// N has to be named by the caller because a lambda does not deduce to std::function. Naming it
// also lets the lists use auto& for the node. The list is captured by value, so the case stays
// usable after this call returns.
template <class N>
NodeCase Case(std::string name, std::int32_t internal, std::int32_t external, std::size_t count,
              std::function<void(N&, Members&)> list) {
  return {std::move(name), internal, external, count,
          [list](const NodeCase& c) { CheckNode<N>(c, list); }};
}

// Observer members in stored order; the histogram observer adds reduce_range before output.
template <class O>
void ObserverMembers(O& n, Members& m) {
  // Shared by the two observers with six members. Their target, mode, scheme and dtype are all
  // enums, so the filled values are what reveals an exchange.
  m.T(n.input).Enum(n.target).Enum(n.mode).Enum(n.scheme).Enum(n.dtype).T(n.output);
}

// Each entry gives the name, internal index, external index, member count and members in stored
// order. The indices are part of the stored bytes, so a renumbered alternative would make existing
// data read as another node. The internal indices run from 0 to 50 in table order.
std::vector<NodeCase> AllNodes() {
  return {
      Case<Var>("Var", 0, 0, 1, [](Var& n, Members& m) { m.T(n.output); }),
      Case<FloatVecConstant>("FloatVecConstant", 1, 1, 2,
                             [](auto& n, Members& m) { m.F32s(n.values).T(n.output); }),
      Case<Int32VecConstant>("Int32VecConstant", 2, 2, 2,
                             [](auto& n, Members& m) { m.I32s(n.values).T(n.output); }),
      Case<ReLU>("ReLU", 3, 3, 2, [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<AddOp>("AddOp", 4, 4, 3, [](auto& n, Members& m) { m.T(n.lhs).T(n.rhs).T(n.output); }),
      Case<Quantize>("Quantize", 5, 5, 5,
                     [](auto& n, Members& m) {
                       // axis stands between the zero point and the output; Dequantize has no such
                       // member and stores four.
                       m.T(n.input).T(n.scale).T(n.zero_point).I32(n.axis).T(n.output);
                     }),
      Case<Dequantize>("Dequantize", 6, 6, 4,
                       [](auto& n, Members& m) {
                         m.T(n.input).T(n.input_scale).T(n.input_zero_point).T(n.output);
                       }),
      Case<Conv2d>("Conv2d", 7, 7, 8,
                   [](auto& n, Members& m) {
                     // The attributes come before the tensors here, while in most other entries
                     // the input is first.
                     m.Dil(n.dilations)
                         .Pad(n.padding)
                         .Str2(n.strides)
                         .I32(n.groups)
                         .I32(n.output_channels)
                         .T(n.input)
                         .T(n.weight)
                         .T(n.output);
                   }),
      Case<Clip>("Clip", 8, 8, 4,
                 [](auto& n, Members& m) { m.F32(n.min).F32(n.max).T(n.input).T(n.output); }),
      Case<QuantizedConv2d>("QuantizedConv2d", 9, 9, 12,
                            [](auto& n, Members& m) {
                              // Repeats the order of Conv2d up to the weight, then puts four
                              // quantisation tensors before the output: 8 + 4 = 12 members.
                              m.Dil(n.dilations)
                                  .Pad(n.padding)
                                  .Str2(n.strides)
                                  .I32(n.groups)
                                  .I32(n.output_channels)
                                  .T(n.input)
                                  .T(n.weight)
                                  .T(n.input_scale)
                                  .T(n.input_zero_point)
                                  .T(n.weight_scale)
                                  .T(n.weight_zero_point)
                                  .T(n.output);
                            }),
      Case<QuantizedAdd>("QuantizedAdd", 10, 10, 9,
                         [](auto& n, Members& m) {
                           m.T(n.lhs)
                               .T(n.rhs)
                               .T(n.lhs_scale)
                               .T(n.lhs_zero_point)
                               .T(n.rhs_scale)
                               .T(n.rhs_zero_point)
                               .T(n.output_scale)
                               .T(n.output_zero_point)
                               .T(n.output);
                         }),
      Case<QuantizedMul>("QuantizedMul", 11, 11, 9,
                         [](auto& n, Members& m) {
                           // Has the same member list as QuantizedAdd. Their structures look alike
                           // in the stored bytes, and only the variant index, 11 against 10, tells
                           // them apart.
                           m.T(n.lhs)
                               .T(n.rhs)
                               .T(n.lhs_scale)
                               .T(n.lhs_zero_point)
                               .T(n.rhs_scale)
                               .T(n.rhs_zero_point)
                               .T(n.output_scale)
                               .T(n.output_zero_point)
                               .T(n.output);
                         }),
      Case<Requantize>("Requantize", 12, 12, 6,
                       [](auto& n, Members& m) {
                         m.T(n.input)
                             .T(n.input_scale)
                             .T(n.input_zero_point)
                             .T(n.output_scale)
                             .T(n.output_zero_point)
                             .T(n.output);
                       }),
      Case<BiasAdd>("BiasAdd", 13, 13, 3,
                    [](auto& n, Members& m) { m.T(n.data).T(n.bias).T(n.output); }),
      Case<Cast>("Cast", 14, 14, 2, [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<Pad>(
          "Pad", 15, 15, 4,
          [](auto& n, Members& m) { m.T(n.input).Pad(n.padding).F64(n.pad_value).T(n.output); }),
      Case<Int8VecConstant>("Int8VecConstant", 16, 16, 2,
                            [](auto& n, Members& m) { m.I8s(n.values).T(n.output); }),
      Case<ActRegular>("ActRegular", 17, -1, 12,
                       [](auto& n, Members& m) {
                         // The output is in the middle here, with the scalar settings after it.
                         // act_type is stored as an int32, whereas ActRegularBf16 stores an enum.
                         m.T(n.input)
                             .T(n.bias)
                             .T(n.input_scale)
                             .T(n.input_zero_point)
                             .T(n.output_scale)
                             .T(n.output_zero_point)
                             .T(n.output)
                             .I32(n.clip_min)
                             .I32(n.clip_max)
                             .F64(n.negative_slope)
                             .I32(n.act_type)
                             .F64(n.scale_factor);
                       }),
      Case<ActResidual>("ActResidual", 18, -1, 15,
                        [](auto& n, Members& m) {
                          // Only the first input has a bias, placed before that input's scale.
                          // With 15 members this is the longest list in the table.
                          m.T(n.input0)
                              .T(n.bias0)
                              .T(n.input0_scale)
                              .T(n.input0_zero_point)
                              .T(n.input1)
                              .T(n.input1_scale)
                              .T(n.input1_zero_point)
                              .T(n.output_scale)
                              .T(n.output_zero_point)
                              .T(n.output)
                              .I32(n.clip_min)
                              .I32(n.clip_max)
                              .F64(n.negative_slope)
                              .B(n.add_before_act)
                              .I32(n.act_type);
                        }),
      Case<Upsampling>("Upsampling", 19, 17, 6,
                       [](auto& n, Members& m) {
                         // The two strings are filled as "text 4" and "text 5", so exchanging
                         // method and coord_mode changes the bytes.
                         m.T(n.input)
                             .T(n.input_scale)
                             .T(n.input_zero_point)
                             .Str(n.method)
                             .Str(n.coord_mode)
                             .T(n.output);
                       }),
      Case<OutputNode>("OutputNode", 20, 18, 1, [](auto& n, Members& m) { m.Tensors(n.outputs); }),
      Case<MaxPool2d>(
          "MaxPool2d", 21, 19, 6,
          [](auto& n, Members& m) {
            // Strides come before padding, the reverse of Conv2d.
            // MaxPoolWithPaddingBeforeStridesFails below covers data written the other way round.
            m.T(n.input).I32(n.kernel_h).I32(n.kernel_w).Str2(n.strides).Pad(n.padding).T(n.output);
          }),
      Case<LeakyReLU>("LeakyReLU", 22, 20, 7,
                      [](auto& n, Members& m) {
                        m.T(n.input)
                            .T(n.input_scale)
                            .T(n.input_zero_point)
                            .T(n.output_scale)
                            .T(n.output_zero_point)
                            .F64(n.negative_slope)
                            .T(n.output);
                      }),
      Case<SiLU>("SiLU", 23, 21, 8,
                 [](auto& n, Members& m) {
                   // Follows the order of HSwish with a scale and zero point for the sigmoid added
                   // between those of input and output: 6 + 2 = 8.
                   m.T(n.input)
                       .T(n.input_scale)
                       .T(n.input_zero_point)
                       .T(n.sigmoid_scale)
                       .T(n.sigmoid_zero_point)
                       .T(n.output_scale)
                       .T(n.output_zero_point)
                       .T(n.output);
                 }),
      Case<HSwish>("HSwish", 24, 22, 6,
                   [](auto& n, Members& m) {
                     m.T(n.input)
                         .T(n.input_scale)
                         .T(n.input_zero_point)
                         .T(n.output_scale)
                         .T(n.output_zero_point)
                         .T(n.output);
                   }),
      Case<Fc>("Fc", 25, 23, 10,
               [](auto& n, Members& m) {
                 // All ten members are tensors, so their types cannot reveal an exchange; the ids
                 // "t1" to "t10" and the first dimensions do. The bias sits after the weight's
                 // quantisation and before the output's.
                 m.T(n.input)
                     .T(n.weight)
                     .T(n.input_scale)
                     .T(n.input_zero_point)
                     .T(n.weight_scale)
                     .T(n.weight_zero_point)
                     .T(n.bias)
                     .T(n.output_scale)
                     .T(n.output_zero_point)
                     .T(n.output);
               }),
      Case<AvgPooling2d>("AvgPooling2d", 26, 24, 2,
                         [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<Mean>("Mean", 27, 25, 6,
                 [](auto& n, Members& m) {
                   // Requantize, HSwish and Mean share this list of six tensors, so a stored
                   // structure alone does not say which of them it is.
                   m.T(n.input)
                       .T(n.input_scale)
                       .T(n.input_zero_point)
                       .T(n.output_scale)
                       .T(n.output_zero_point)
                       .T(n.output);
                 }),
      Case<Concatenate>("Concatenate", 28, 26, 3,
                        [](auto& n, Members& m) { m.Tensors(n.inputs).I32(n.axis).T(n.output); }),
      Case<UpsamplingFp>(
          "UpsamplingFp", 29, 27, 4,
          [](auto& n, Members& m) { m.T(n.input).Str(n.method).Str(n.coord_mode).T(n.output); }),
      Case<MinMaxObserver>("MinMaxObserver", 30, -1, 6,
                           [](auto& n, Members& m) { ObserverMembers(n, m); }),
      Case<MovingAvgObserver>("MovingAvgObserver", 31, -1, 6,
                              [](auto& n, Members& m) { ObserverMembers(n, m); }),
      Case<HistogramObserver>("HistogramObserver", 32, -1, 7,
                              [](auto& n, Members& m) {
                                // Written out in full because reduce_range comes before the
                                // output, so ObserverMembers plus one more call would give the
                                // wrong order.
                                m.T(n.input)
                                    .Enum(n.target)
                                    .Enum(n.mode)
                                    .Enum(n.scheme)
                                    .Enum(n.dtype)
                                    .B(n.reduce_range)
                                    .T(n.output);
                              }),
      Case<LeakyReLUFp>("LeakyReLUFp", 33, 28, 3,
                        [](auto& n, Members& m) { m.T(n.input).F64(n.slope).T(n.output); }),
      Case<SiLUFp>("SiLUFp", 34, 29, 2, [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<HSwishFp>("HSwishFp", 35, 30, 2, [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<HardTanh>(
          "HardTanh", 36, 31, 4,
          [](auto& n, Members& m) { m.T(n.input).F32(n.min_val).F32(n.max_val).T(n.output); }),
      Case<TransConv2d>("TransConv2d", 37, 33, 8,
                        [](auto& n, Members& m) {
                          m.Dil(n.dilations)
                              .Pad(n.padding)
                              .Str2(n.strides)
                              .I32(n.groups)
                              .I32(n.output_channels)
                              .T(n.input)
                              .T(n.weight)
                              .T(n.output);
                        }),
      Case<QuantizedTransConv2d>("QuantizedTransConv2d", 38, 34, 12,
                                 [](auto& n, Members& m) {
                                   // Same order as QuantizedConv2d, just as TransConv2d matches
                                   // Conv2d.
                                   m.Dil(n.dilations)
                                       .Pad(n.padding)
                                       .Str2(n.strides)
                                       .I32(n.groups)
                                       .I32(n.output_channels)
                                       .T(n.input)
                                       .T(n.weight)
                                       .T(n.input_scale)
                                       .T(n.input_zero_point)
                                       .T(n.weight_scale)
                                       .T(n.weight_zero_point)
                                       .T(n.output);
                                 }),
      Case<GELU>("GELU", 39, 35, 2, [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<Sigmoid>("Sigmoid", 40, 32, 2, [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<LayerNorm>("LayerNorm", 41, 36, 5,
                      [](auto& n, Members& m) {
                        // The bias tensor has its own place in the structure in addition to
                        // has_bias; an empty node, whose flag is false, still stores all five
                        // members.
                        m.T(n.input).T(n.weight).T(n.bias).B(n.has_bias).T(n.output);
                      }),
      Case<MatMul>("MatMul", 42, 37, 3,
                   [](auto& n, Members& m) { m.T(n.input).T(n.data).T(n.output); }),
      Case<Attention>("Attention", 43, 38, 13,
                      [](auto& n, Members& m) {
                        // Value, query, key is the order for both the tensors and the slices. The
                        // seven integers in a row are filled with 1004 to 1010, so any two
                        // exchanged are noticed.
                        m.T(n.input_value)
                            .T(n.input_query)
                            .T(n.input_key)
                            .I32(n.dim)
                            .I32(n.num_heads)
                            .I32(n.seq_length)
                            .I32(n.query_length)
                            .I32(n.slice_value)
                            .I32(n.slice_query)
                            .I32(n.slice_key)
                            .B(n.has_mask)
                            .B(n.constant_query)
                            .T(n.output);
                      }),
      Case<ActRegularBf16>("ActRegularBf16", 44, -1, 7,
                           [](auto& n, Members& m) {
                             // The bounds are doubles placed after the slope, unlike the int32
                             // clip bounds of ActRegular.
                             m.T(n.input)
                                 .T(n.bias)
                                 .T(n.output)
                                 .F64(n.negative_slope)
                                 .F64(n.min_val)
                                 .F64(n.max_val)
                                 .Enum(n.act_type);
                           }),
      Case<ActResidualBf16>("ActResidualBf16", 45, -1, 9,
                            [](auto& n, Members& m) {
                              m.T(n.input0)
                                  .T(n.bias0)
                                  .T(n.input1)
                                  .T(n.output)
                                  .F64(n.negative_slope)
                                  .F64(n.min_val)
                                  .F64(n.max_val)
                                  .B(n.add_before_act)
                                  .Enum(n.act_type);
                            }),
      Case<ActInternal>("ActInternal", 46, -1, 12,
                        [](auto& n, Members& m) {
                          // The one node with 16-bit and unsigned 32-bit members, filled with
                          // 40004 and 3000000011. The three enums in a row get 15, 16 and 17.
                          m.T(n.input)
                              .T(n.residual)
                              .T(n.output)
                              .U16(n.offset)
                              .Enum(n.residual_op)
                              .Enum(n.op)
                              .Enum(n.approx_op)
                              .B(n.has_residual)
                              .B(n.has_offset)
                              .B(n.residual_before_act)
                              .U32(n.broadcast_type)
                              .B(n.spare_flag);
                        }),
      Case<ConvertMatMulLayout>(
          "ConvertMatMulLayout", 47, -1, 6,
          [](auto& n, Members& m) {
            // invert comes before the three integers, which are filled with 1003, 1004 and 1005.
            m.T(n.input).B(n.invert).I32(n.offset).I32(n.width).I32(n.num_columns).T(n.output);
          }),
      Case<MatReduceMax>("MatReduceMax", 48, -1, 2,
                         [](auto& n, Members& m) { m.T(n.input).T(n.output); }),
      Case<ConvertType>(
          "ConvertType", 49, 39, 4,
          [](auto& n, Members& m) { m.T(n.input).T(n.scale).T(n.zero_point).T(n.output); }),
      Case<Transpose>(
          "Transpose", 50, 40, 4,
          [](auto& n, Members& m) { m.T(n.input).Axes(n.dims).I32s(n.perm).T(n.output); }),
  };
}

class NodeEncodingTest : public ::testing::TestWithParam<NodeCase> {};

// The case is passed to its own closure, which reads the expected indices and count from it.
TEST_P(NodeEncodingTest, StoredOrderEmptyValuesAndVariantIndex) { GetParam().run(GetParam()); }

// The node names become test name suffixes, so they must be unique and consist of characters
// GoogleTest accepts, as the struct names do.
INSTANTIATE_TEST_SUITE_P(AllNodes, NodeEncodingTest, ::testing::ValuesIn(AllNodes()),
                         [](const auto& info) { return info.param.name; });

TEST(NodeTable, CoversEveryInternalAlternativeOnce) {
  const auto cases = AllNodes();
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kInternalNodeCount));
  // One tally slot per index. A duplicate leaves a 2 and the index it displaced a 0, and both
  // differ from the vectors of ones below.
  std::vector<int> internal(kInternalNodeCount, 0), external(kExternalNodeCount, 0);
  for (const auto& c : cases) {
    // at throws for an index beyond the variant, so a wrong entry fails the test instead of
    // writing outside the vector.
    ++internal.at(static_cast<std::size_t>(c.internal_index));
    // The -1 of internal-only nodes must be skipped: converted to size_t it would be a huge index.
    if (c.external_index >= 0) ++external.at(static_cast<std::size_t>(c.external_index));
  }
  EXPECT_EQ(internal, std::vector<int>(kInternalNodeCount, 1));
  EXPECT_EQ(external, std::vector<int>(kExternalNodeCount, 1));
}

// The pointer only carries the type to read and is not dereferenced, so callers pass a null
// pointer cast to the wanted node type.
std::string ReadError(const Bytes& bytes, auto* type_tag) {
  using N = std::remove_pointer_t<decltype(type_tag)>;
  try {
    // The result is dropped, since only the error matters. Exceptions not derived from
    // std::runtime_error pass through to the test.
    NopDeserialize<N>(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a read that wrongly succeeds shows up in plain words
  // in the failed comparison.
  return "read succeeded";
}

// Joins encoded pieces without adding anything, so tests can build a structure from a hand-written
// header and separately serialised members.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NodeReading, MaxPoolWithPaddingBeforeStridesFails) {
  Tensor in{DataType::Int8, Shape({1, 8, 4, 4}, layout::NCHW), "in"};
  Tensor out{DataType::Int8, Shape({1, 8, 2, 2}, layout::NCHW), "out"};
  const std::int32_t k = 2;
  // Both header bytes are right for six members, so the outer structure is accepted. The failure
  // comes from the fifth member, where a Strides of two members is expected and a Padding of four
  // is found.
  const Bytes swapped = Concat({{0xB9, 6},
                                NopSerialize(in),
                                NopSerialize(k),
                                NopSerialize(k),
                                NopSerialize(Padding{1, 1, 1, 1}),
                                NopSerialize(Strides{2, 2}),
                                NopSerialize(out)});
  EXPECT_EQ(ReadError(swapped, static_cast<MaxPool2d*>(nullptr)),
            "Error: Deserialization: Invalid Member Count");
  // The same pieces with just strides and padding exchanged, which shows that their order caused
  // the failure above.
  const Bytes stored = Concat({{0xB9, 6},
                               NopSerialize(in),
                               NopSerialize(k),
                               NopSerialize(k),
                               NopSerialize(Strides{2, 2}),
                               NopSerialize(Padding{1, 1, 1, 1}),
                               NopSerialize(out)});
  EXPECT_EQ(NopDeserialize<MaxPool2d>(stored).padding.t, 1);
}

TEST(NodeReading, WrongMemberCountOrEncodingFails) {
  Quantize q;
  Bytes bytes = NopSerialize(q);
  ASSERT_EQ(bytes[1], 5);
  // One below and one above the right count: the reader wants an exact match and neither tolerates
  // missing members nor skips extra ones.
  for (std::uint8_t count : {4, 6}) {
    Bytes edited = bytes;
    edited[1] = count;
    EXPECT_EQ(ReadError(edited, static_cast<Quantize*>(nullptr)),
              "Error: Deserialization: Invalid Member Count");
  }
  // A small integer is written as a single byte with no structure tag, so the read fails before
  // any count is looked at.
  EXPECT_EQ(ReadError(NopSerialize(std::int32_t{3}), static_cast<Quantize*>(nullptr)),
            "Error: Deserialization: Unexpected Encoding Type");
}

TEST(NodeReading, SixObserverMembersReadOnlyAsSixMemberObservers) {
  MinMaxObserver o;
  o.dtype = DataType::Int8;
  o.target = QuantizerObserverTarget::Activation;
  const Bytes six = NopSerialize(o);
  // HistogramObserver needs seven members because of reduce_range.
  EXPECT_EQ(ReadError(six, static_cast<HistogramObserver*>(nullptr)),
            "Error: Deserialization: Invalid Member Count");
  // The bytes carry no node name, so the six members of a MinMaxObserver also read as a
  // MovingAvgObserver. Inside a variant the index makes the difference.
  EXPECT_EQ(NopDeserialize<MinMaxObserver>(six).dtype, DataType::Int8);
  EXPECT_EQ(NopDeserialize<MovingAvgObserver>(six).target, QuantizerObserverTarget::Activation);
}

TEST(NodeReading, ObserverWithBadDataTypeFails) {
  HistogramObserver o;
  // Writing accepts the invalid value; it is rejected when read. The other members are valid, so
  // the message can only come from dtype.
  o.dtype = static_cast<DataType>(7);
  EXPECT_EQ(ReadError(NopSerialize(o), static_cast<HistogramObserver*>(nullptr)),
            "Error: Deserialization: DataType value 7 is not an element type (0 to 4)");
}

TEST(NodeReading, VariantIndexOutOfRangeFails) {
  // The external variant has indices 0 to 40, which makes 41 the first one past its end, while the
  // internal variant still has a node there.
  const Bytes bytes = Concat({{0xB8}, NopSerialize(std::int32_t{41}), NopSerialize(Var{})});
  EXPECT_EQ(ReadError(bytes, static_cast<NodeVariant*>(nullptr)),
            "Error: Deserialization: Unexpected Variant Type");
  // Internal index 41 is LayerNorm (5 members), so the 1-member Var structure is rejected.
  EXPECT_EQ(ReadError(bytes, static_cast<InternalNodeVariant*>(nullptr)),
            "Error: Deserialization: Invalid Member Count");
  // 51 is the first index past the internal variant, whose last node is Transpose at 50.
  const Bytes past_end = Concat({{0xB8}, NopSerialize(std::int32_t{51}), NopSerialize(Var{})});
  EXPECT_EQ(ReadError(past_end, static_cast<InternalNodeVariant*>(nullptr)),
            "Error: Deserialization: Unexpected Variant Type");
}

TEST(Nodes, EmptyContainersAreEmptySequences) {
  Transpose t;
  Concatenate c;
  OutputNode o;
  FloatVecConstant f;
  // The containers are left untouched, so these reads show that a sequence of length zero is valid
  // input and does not come back with a default element.
  EXPECT_TRUE(NopDeserialize<Transpose>(NopSerialize(t)).perm.empty());
  EXPECT_TRUE(NopDeserialize<Concatenate>(NopSerialize(c)).inputs.empty());
  EXPECT_TRUE(NopDeserialize<OutputNode>(NopSerialize(o)).outputs.empty());
  EXPECT_TRUE(NopDeserialize<FloatVecConstant>(NopSerialize(f)).values.empty());
  // perm over three axes is a 12-byte int32 blob.
  EXPECT_EQ(NopSerialize(std::vector<std::int32_t>{2, 0, 1}),
            (Bytes{0xBC, 12, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(Nodes, ObserversShareTheBase) {
  HistogramObserver h;
  h.reduce_range = true;
  h.scheme = QuantizationScheme::Asymmetric;
  // Copies after both fields are set: scheme is then read through the base and reduce_range
  // through the derived type, so a copy that handled only one part would fail.
  HistogramObserver copy = h;
  const QuantizerObserver& base = copy;
  EXPECT_EQ(base.scheme, QuantizationScheme::Asymmetric);
  EXPECT_TRUE(copy.reduce_range);
}

TEST(Nodes, ActInternalBroadcastBits) {
  // Each flag has a bit of its own, so they can be combined in one unsigned value: both I0 flags
  // give 3, both I1 flags give 12.
  EXPECT_EQ(ActInternal::I0_BCAST_ROW, 1u);
  EXPECT_EQ(ActInternal::I0_BCAST_COL, 2u);
  EXPECT_EQ(ActInternal::I1_BCAST_ROW, 4u);
  EXPECT_EQ(ActInternal::I1_BCAST_COL, 8u);
}

}  // namespace
}  // namespace nyra::ir
