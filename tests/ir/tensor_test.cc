// Shapes, layouts, data types and tensor printers, and the checks on stored shapes and types.
#include "ir/tensor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "base/nop_utils.h"

namespace nyra::ir {
namespace {

template <class T>
std::string Print(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Runs `f` and returns the message of the exception of type E it throws.
template <class E, class F>
std::string ThrownMessage(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception thrown";
  return "";
}

const Shape kNchw({1, 3, 4, 4}, layout::NCHW);

TEST(Shape, ConstructionSetsRankAndSize) {
  EXPECT_EQ(kNchw.rank, 4);
  EXPECT_EQ(kNchw.size, 48);
  EXPECT_EQ(kNchw.layout, layout::NCHW);
  Shape from_vector(std::vector<std::int32_t>{2, 8}, layout::HW);
  EXPECT_EQ(from_vector.rank, 2);
  EXPECT_EQ(from_vector.size, 16);
}

TEST(Shape, EmptyShapeHasRankZeroSizeOne) {
  Shape empty(std::vector<std::int32_t>{}, Layout{});
  EXPECT_EQ(empty.rank, 0);
  EXPECT_EQ(empty.size, 1);
  Tensor t{DataType::Int8, empty, "e"};
  EXPECT_EQ(Print(t), "Tensor(id=e, dtype(Int8), shape(rank=0, dimensions=[], size=1, layout=))");
}

TEST(Shape, SizeWrapsIn32Bits) {
  EXPECT_EQ(Shape({65536, 65536}, layout::HW).size, 0);
  EXPECT_EQ(Shape({65536, 65537}, layout::HW).size, 65536);
  EXPECT_EQ(Shape({0, -3}, layout::HW).size, 0);
}

TEST(Shape, RankMismatchThrows) {
  EXPECT_EQ(ThrownMessage<std::runtime_error>([] {
              Shape({1, 3, 4}, layout::NCHW);
            }),
            "Incorrect rank (3) for layout NCHW");
  EXPECT_EQ(
      ThrownMessage<std::runtime_error>([] { Shape(std::vector<std::int32_t>{1}, layout::HW); }),
      "Incorrect rank (1) for layout HW");
}

TEST(Shape, DimOf) {
  EXPECT_EQ(kNchw.DimOf('C'), 3);
  EXPECT_EQ(kNchw.DimOf('W'), 4);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([] { kNchw.DimOf('O'); }),
            "Could not find layout value O in layout NCHW");
  EXPECT_EQ(kNchw.DimOf('O', 1), 1);
  EXPECT_EQ(kNchw.DimOf('C', 7), 3);
}

TEST(Shape, DimOfFindsFirstRepeatedLetter) {
  Shape s({5, 6}, Layout{'x', 'x'});
  EXPECT_EQ(s.DimOf('x'), 5);
}

TEST(Shape, DimOfChecksExtentCountBeforeLetter) {
  Shape edited = kNchw;
  edited.shape.pop_back();
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { edited.DimOf('C'); }),
            "Shape size (3) does not match with layout NCHW");
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { edited.DimOf('C', 1); }),
            "Shape size (3) does not match with layout NCHW");
  EXPECT_EQ(edited.DimOf('O', 9), 9);
}

TEST(Shape, AtIsBoundsChecked) {
  EXPECT_EQ(kNchw.at(1), 3);
  EXPECT_THROW(kNchw.at(4), std::out_of_range);
}

TEST(Shape, UnpackAs) {
  using A4 = std::array<std::int32_t, 4>;
  EXPECT_EQ(Shape({2, 8}, layout::HW).UnpackAs<4>(layout::NCHW), (A4{1, 1, 2, 8}));
  EXPECT_EQ(Shape({64}, layout::C).UnpackAs<4>(layout::NCHW), (A4{1, 64, 1, 1}));
  EXPECT_EQ(Shape({1, 5, 6, 7}, layout::NHWC).UnpackAs<4>(layout::NCHW), (A4{1, 7, 5, 6}));
  EXPECT_EQ(Shape({2, 8}, layout::HW).UnpackAs<2>(layout::HW), (std::array<std::int32_t, 2>{2, 8}));
  EXPECT_EQ(Shape({1, 5, 6}, layout::NHW).UnpackAs<3>(Layout{'W', 'H', 'N'}),
            (std::array<std::int32_t, 3>{6, 5, 1}));
  Shape no_layout(std::vector<std::int32_t>{}, Layout{});
  EXPECT_EQ(no_layout.UnpackAs<4>(layout::OIHW), (A4{1, 1, 1, 1}));
}

TEST(Shape, UnpackAsErrors) {
  Shape oihw({8, 3, 3, 3}, layout::OIHW);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { oihw.UnpackAs<4>(layout::NCHW); }),
            "Unpack error: Layout OIHW cannot be unpacked into NCHW");
  EXPECT_EQ(ThrownMessage<std::runtime_error>([] { kNchw.UnpackAs<3>(layout::NCHW); }),
            "Unpack size incorrect for layout NCHW. Expected 3");
}

TEST(Shape, Unpack) {
  EXPECT_EQ(Shape({1, 5, 6}, layout::NHW).Unpack<3>(), (std::array<std::int32_t, 3>{1, 5, 6}));
  EXPECT_EQ(ThrownMessage<std::runtime_error>([] { kNchw.Unpack<3>(); }),
            "Unpack size incorrect for rank 4. Provided 3");
  // The rank member decides, not the length of the extent list.
  Shape edited = kNchw;
  edited.rank = 3;
  EXPECT_EQ(edited.Unpack<3>(), (std::array<std::int32_t, 3>{1, 3, 4}));
}

TEST(Shape, PadDimTo) {
  Shape s = kNchw;
  s.PadDimTo('C', 16);
  EXPECT_EQ(s.shape, (std::vector<std::int32_t>{1, 16, 4, 4}));
  EXPECT_EQ(s.size, 256);
  s.PadDimTo('C', 16);
  EXPECT_EQ(s.shape, (std::vector<std::int32_t>{1, 16, 4, 4}));
  Shape hw({3, 5}, layout::HW);
  hw.PadDimTo('W', 4);
  EXPECT_EQ(hw.shape, (std::vector<std::int32_t>{3, 8}));
  EXPECT_EQ(hw.size, 24);
  EXPECT_EQ(hw.rank, 2);
}

TEST(Shape, PadDimToFailuresLeaveShapeUnchanged) {
  Shape s = kNchw;
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { s.PadDimTo('O', 4); }),
            "Could not find layout value O in layout NCHW");
  EXPECT_THROW(s.PadDimTo('C', 0), std::invalid_argument);
  Shape short_extents = kNchw;
  short_extents.shape.resize(2);
  EXPECT_THROW(short_extents.PadDimTo('W', 4), std::out_of_range);
  EXPECT_EQ(s.shape, kNchw.shape);
  EXPECT_EQ(s.size, 48);
}

TEST(Layout, AsStrAndConstants) {
  EXPECT_EQ(layout::OIHW.AsStr(), "OIHW");
  EXPECT_EQ(layout::x.AsStr(), "x");
  EXPECT_EQ(layout::C.AsStr(), "C");
  EXPECT_EQ(layout::W.AsStr(), "W");
  EXPECT_EQ(layout::HW.AsStr(), "HW");
  EXPECT_EQ(layout::NHWC.AsStr(), "NHWC");
  EXPECT_EQ(layout::NCHW.AsStr(), "NCHW");
  EXPECT_EQ(layout::NHW.AsStr(), "NHW");
  EXPECT_EQ(Layout{}.AsStr(), "");
  EXPECT_EQ((Layout{'N', 'C', 'H', 'W'}), layout::NCHW);
  EXPECT_FALSE(layout::NCHW == layout::NHWC);
  EXPECT_EQ(s_one.shape, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(s_one.rank, 1);
  EXPECT_EQ(s_one.size, 1);
  EXPECT_EQ(s_one.layout, layout::x);
}

TEST(DataType, TableRowsFollowValues) {
  const std::pair<DataType, const char*> names[] = {
      {DataType::UInt8, "dtype(UInt8)"},
      {DataType::Int8, "dtype(Int8)"},
      {DataType::Int32, "dtype(Int32)"},
      {DataType::Float32, "dtype(Float32)"},
      {DataType::BrainFloat16, "dtype(BrainFloat16)"}};
  const std::int32_t sizes[] = {1, 1, 4, 4, 2};
  for (std::size_t i = 0; i < type_map.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(type_map[i].type), i);
    EXPECT_EQ(type_map[i].size_bytes, sizes[i]);
    EXPECT_EQ(Print(names[i].first), names[i].second);
  }
  EXPECT_EQ(Print(static_cast<DataType>(9)), "dtype(invalid 9)");
}

TEST(TensorPrinter, DefaultAndWorkedExample) {
  EXPECT_EQ(Print(Tensor{}),
            "Tensor(id=, dtype(UInt8), shape(rank=1, dimensions=[1], size=1, layout=x))");
  Tensor t{DataType::Float32, Shape({1, 2, 3, 4}, layout::NCHW), "t"};
  EXPECT_EQ(
      Print(t),
      "Tensor(id=t, dtype(Float32), shape(rank=4, dimensions=[1x2x3x4], size=24, layout=NCHW))");
}

TEST(RecordPrinters, PaddingAndTransposeAxes) {
  EXPECT_EQ(Print(Padding{1, 2, 3, -4}), "pad=[t=1,b=2,l=3,r=-4]");
  EXPECT_EQ(TransposeAxisDataToString({{5, 1, 2}, {7, 0, 3}}, ", "), "[(1,5,2), (0,7,3)]");
  EXPECT_EQ(TransposeAxisDataToString({}, ","), "[]");
}

TEST(ShapeEncoding, GoldenBytes) {
  const std::vector<std::uint8_t> expected = {
      0xB9, 4,                                // structure of 4 members
      0xBC, 8, 2,    0, 0,   0,  3, 0, 0, 0,  // extents blob, little-endian int32
      2,                                      // rank
      6,                                      // size
      0xB9, 1, 0xBC, 2, 'H', 'W'};            // layout: structure of 1 blob
  Shape s({2, 3}, layout::HW);
  EXPECT_EQ(NopSerialize(s), expected);
  Shape back = NopDeserialize<Shape>(expected);
  EXPECT_EQ(back.shape, s.shape);
  EXPECT_EQ(back.rank, 2);
  EXPECT_EQ(back.size, 6);
  EXPECT_EQ(back.layout, layout::HW);
}

TEST(TensorEncoding, RoundTrip) {
  Tensor t{DataType::BrainFloat16, Shape({1, 16, 2, 2}, layout::NHWC), "act_3"};
  Tensor back = NopDeserialize<Tensor>(NopSerialize(t));
  EXPECT_EQ(Print(back), Print(t));
  EXPECT_EQ(NopSerialize(back), NopSerialize(t));
}

// A stored shape is checked before use: rank, extents, letters and size must agree.
struct BadShapeCase {
  const char* name;
  Shape shape;
  const char* message;
};

void PrintTo(const BadShapeCase& c, std::ostream* os) { *os << c.name; }

class StoredShapeTest : public ::testing::TestWithParam<BadShapeCase> {};

Shape Edited(std::vector<std::int32_t> extents, std::int32_t rank, std::int32_t size, Layout l) {
  Shape s;
  s.shape = std::move(extents);
  s.rank = rank;
  s.size = size;
  s.layout = std::move(l);
  return s;
}

TEST_P(StoredShapeTest, IsRejectedOnRead) {
  const auto bytes = NopSerialize(GetParam().shape);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { NopDeserialize<Shape>(bytes); }),
            GetParam().message);
  Tensor t;
  t.shape = GetParam().shape;
  const auto tensor_bytes = NopSerialize(t);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { NopDeserialize<Tensor>(tensor_bytes); }),
            GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredShapeTest,
    ::testing::Values(
        BadShapeCase{"RankAboveExtents", Edited({2, 3}, 3, 6, layout::NHW),
                     "Error: Deserialization: Shape.rank (3) does not match the number of "
                     "extents (2)"},
        BadShapeCase{"NegativeRank", Edited({}, -1, 1, Layout{}),
                     "Error: Deserialization: Shape.rank (-1) does not match the number of "
                     "extents (0)"},
        BadShapeCase{"LettersDiffer", Edited({2, 3}, 2, 6, layout::NCHW),
                     "Error: Deserialization: Shape.layout NCHW has 4 letters for 2 extents"},
        // Only the padded dense weight's form (x over four extents) stands apart.
        BadShapeCase{"FlatOverThreeExtents", Edited({10, 64, 1}, 3, 640, layout::x),
                     "Error: Deserialization: Shape.layout x has 1 letters for 3 extents"},
        BadShapeCase{"FlatOverTwoExtents", Edited({10, 64}, 2, 640, layout::x),
                     "Error: Deserialization: Shape.layout x has 1 letters for 2 extents"},
        BadShapeCase{"OtherLetterOverFourExtents", Edited({10, 64, 1, 1}, 4, 640, layout::C),
                     "Error: Deserialization: Shape.layout C has 1 letters for 4 extents"},
        BadShapeCase{"SizeNotProduct", Edited({2, 3}, 2, 1000000, layout::HW),
                     "Error: Deserialization: Shape.size (1000000) is not the product of the "
                     "extents (6)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The conversion of a fully connected layer pads its weight to [O, K, 1, 1] and keeps the flat
// layout x; an InterpreterHw artifact stores it so and must read back.
TEST(StoredShape, PaddedDenseWeightFormIsAccepted) {
  Shape s = Edited({10, 64, 1, 1}, 4, 640, layout::x);
  const Shape back = NopDeserialize<Shape>(NopSerialize(s));
  EXPECT_EQ(back.shape, (std::vector<std::int32_t>{10, 64, 1, 1}));
  EXPECT_EQ(back.layout, layout::x);
  EXPECT_EQ(back.rank, 4);
}

TEST(StoredShape, WrappedSizeIsAccepted) {
  Shape s({65536, 65536}, layout::HW);
  EXPECT_EQ(NopDeserialize<Shape>(NopSerialize(s)).size, 0);
}

TEST(StoredDataType, OutOfRangeIsRejected) {
  for (std::int32_t raw : {5, -1, 1000}) {
    Tensor t;
    t.type = static_cast<DataType>(raw);
    const auto bytes = NopSerialize(t);
    EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { NopDeserialize<Tensor>(bytes); }),
              "Error: Deserialization: DataType value " + std::to_string(raw) +
                  " is not an element type (0 to 4)");
  }
  for (std::int32_t raw = 0; raw < kDataTypeCount; ++raw) {
    EXPECT_EQ(static_cast<std::int32_t>(
                  NopDeserialize<DataType>(NopSerialize(static_cast<DataType>(raw)))),
              raw);
  }
}

}  // namespace
}  // namespace nyra::ir
