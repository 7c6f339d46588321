// Value types of the IR a host builds: element types, layouts, shapes, tensors, quantisation
// pairs and the small attribute records that operator nodes share, with their libnop encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nop/base/encoding.h>
#include <nop/serializer.h>
#include <nop/structure.h>

namespace nyra::ir {

// Element type of a tensor. The numeric values are stored in every saved graph.
enum class DataType : std::int32_t {
  UInt8 = 0,
  Int8 = 1,
  Int32 = 2,
  Float32 = 3,
  BrainFloat16 = 4,
};

inline constexpr std::int32_t kDataTypeCount = 5;

struct DataTypeInfo {
  DataType type;
  std::string_view name;
  std::int32_t size_bytes;
};

// One row per DataType value, in value order: row i describes value i.
inline constexpr std::array<DataTypeInfo, kDataTypeCount> type_map{{
    {DataType::UInt8, "UInt8", 1},
    {DataType::Int8, "Int8", 1},
    {DataType::Int32, "Int32", 4},
    {DataType::Float32, "Float32", 4},
    {DataType::BrainFloat16, "BrainFloat16", 2},
}};

// True for the five values the library knows; only damaged bytes carry others.
constexpr bool IsValidDataType(std::int32_t value) { return value >= 0 && value < kDataTypeCount; }

// The dimension letters of a shape, one per dimension, outermost first.
struct Layout {
  std::vector<char> letters;

  Layout() = default;
  Layout(std::initializer_list<char> l) : letters(l) {}

  // The letters concatenated ("NCHW", "x", "" for an empty layout).
  std::string AsStr() const { return std::string(letters.begin(), letters.end()); }

  bool operator==(const Layout& other) const { return letters == other.letters; }

  NOP_STRUCTURE(Layout, letters);
};

// Layout constants, built once at library load in this order.
namespace layout {
extern const Layout OIHW;
extern const Layout x;
extern const Layout C;
extern const Layout W;
extern const Layout HW;
extern const Layout NHWC;
extern const Layout NCHW;
extern const Layout NHW;
}  // namespace layout

// Extents of a tensor with their layout. The constructors keep
// rank == number of extents == number of letters and size == product of the extents.
struct Shape {
  std::vector<std::int32_t> shape;
  std::int32_t rank = 0;
  std::int32_t size = 1;
  Layout layout;

  Shape() = default;
  Shape(std::initializer_list<std::int32_t> extents, Layout l);
  Shape(std::vector<std::int32_t> extents, Layout l);

  // Extent i; throws std::out_of_range past the last extent.
  std::int32_t at(std::size_t i) const;
  // Extent of the first dimension with letter c.
  std::int32_t DimOf(char c) const;
  // As DimOf(c), or `default_value` when the layout has no letter c.
  std::int32_t DimOf(char c, std::int32_t default_value) const;
  // Extents in the order of `target`'s letters, 1 for letters this shape lacks (N = 2, 3, 4).
  template <std::size_t N>
  std::array<std::int32_t, N> UnpackAs(const Layout& target) const;
  // The first N extents when rank == N (N = 3).
  template <std::size_t N>
  std::array<std::int32_t, N> Unpack() const;
  // Rounds the extent with letter c up to a multiple of m (m >= 1) and recomputes size.
  void PadDimTo(char c, std::uint64_t m);
};

// Product of the extents in wrapping 32-bit arithmetic, 1 for no extents.
std::int32_t WrappingProduct(const std::vector<std::int32_t>& extents);

// Throws std::runtime_error naming the member when a shape read from outside bytes is
// inconsistent (rank, number of extents and number of letters differ, or size is not the
// product of the extents). The libnop reader of Shape calls it for every shape it reads.
void ValidateStoredShape(const Shape& shape);

// Throws std::runtime_error when a stored element type is not one of the five values.
void ValidateStoredDataType(std::int32_t value);

}  // namespace nyra::ir

namespace nop {

// DataType is stored as its int32 value; reading rejects values outside the five types so
// that a damaged file never indexes type_map or sizes a buffer with them.
template <>
struct Encoding<nyra::ir::DataType> : EncodingIO<nyra::ir::DataType> {
  using Type = nyra::ir::DataType;

  static constexpr EncodingByte Prefix(const Type& value) {
    return Encoding<std::int32_t>::Prefix(static_cast<std::int32_t>(value));
  }
  static constexpr std::size_t Size(const Type& value) {
    return Encoding<std::int32_t>::Size(static_cast<std::int32_t>(value));
  }
  static constexpr bool Match(EncodingByte prefix) { return Encoding<std::int32_t>::Match(prefix); }

  template <typename Writer>
  static constexpr Status<void> WritePayload(EncodingByte prefix, const Type& value,
                                             Writer* writer) {
    return Encoding<std::int32_t>::WritePayload(prefix, static_cast<std::int32_t>(value), writer);
  }

  template <typename Reader>
  static Status<void> ReadPayload(EncodingByte prefix, Type* value, Reader* reader) {
    std::int32_t raw = 0;
    auto status = Encoding<std::int32_t>::ReadPayload(prefix, &raw, reader);
    if (!status) return status;
    nyra::ir::ValidateStoredDataType(raw);
    *value = static_cast<Type>(raw);
    return {};
  }
};

// Shape is a structure of 4 members (extents blob, rank, size, layout). Written by hand so
// that reading can check the stored members against each other before anyone uses them.
template <>
struct Encoding<nyra::ir::Shape> : EncodingIO<nyra::ir::Shape> {
  using Type = nyra::ir::Shape;
  static constexpr SizeType kCount = 4;

  static constexpr EncodingByte Prefix(const Type&) { return EncodingByte::Structure; }
  static std::size_t Size(const Type& value) {
    return BaseEncodingSize(EncodingByte::Structure) + Encoding<SizeType>::Size(kCount) +
           Encoding<std::vector<std::int32_t>>::Size(value.shape) +
           Encoding<std::int32_t>::Size(value.rank) + Encoding<std::int32_t>::Size(value.size) +
           Encoding<nyra::ir::Layout>::Size(value.layout);
  }
  static constexpr bool Match(EncodingByte prefix) { return prefix == EncodingByte::Structure; }

  template <typename Writer>
  static Status<void> WritePayload(EncodingByte, const Type& value, Writer* writer) {
    auto status = Encoding<SizeType>::Write(kCount, writer);
    if (!status) return status;
    status = Encoding<std::vector<std::int32_t>>::Write(value.shape, writer);
    if (!status) return status;
    status = Encoding<std::int32_t>::Write(value.rank, writer);
    if (!status) return status;
    status = Encoding<std::int32_t>::Write(value.size, writer);
    if (!status) return status;
    return Encoding<nyra::ir::Layout>::Write(value.layout, writer);
  }

  template <typename Reader>
  static Status<void> ReadPayload(EncodingByte, Type* value, Reader* reader) {
    SizeType count = 0;
    auto status = Encoding<SizeType>::Read(&count, reader);
    if (!status) return status;
    if (count != kCount) return ErrorStatus::InvalidMemberCount;
    Type read;
    status = Encoding<std::vector<std::int32_t>>::Read(&read.shape, reader);
    if (!status) return status;
    status = Encoding<std::int32_t>::Read(&read.rank, reader);
    if (!status) return status;
    status = Encoding<std::int32_t>::Read(&read.size, reader);
    if (!status) return status;
    status = Encoding<nyra::ir::Layout>::Read(&read.layout, reader);
    if (!status) return status;
    nyra::ir::ValidateStoredShape(read);
    *value = std::move(read);
    return {};
  }
};

}  // namespace nop

namespace nyra::ir {

struct Tensor {
  DataType type = DataType::UInt8;
  // Built from literals, not from s_one, so default tensors in other libraries' static
  // initialisers never depend on this library's initialisation order.
  Shape shape = Shape({1}, Layout{'x'});
  std::string id;

  NOP_STRUCTURE(Tensor, type, shape, id);
};

// {1} in layout x; built after the layout constants.
extern const Shape s_one;

struct QuantizationParameter {
  float scale = 0.0f;
  std::int32_t zero_point = 0;
  NOP_STRUCTURE(QuantizationParameter, scale, zero_point);
};

struct Padding {
  std::int32_t t = 0;
  std::int32_t b = 0;
  std::int32_t l = 0;
  std::int32_t r = 0;
  NOP_STRUCTURE(Padding, t, b, l, r);
};

struct Strides {
  std::int32_t h = 0;
  std::int32_t w = 0;
  NOP_STRUCTURE(Strides, h, w);
};

struct Dilations {
  std::int32_t h = 0;
  std::int32_t w = 0;
  NOP_STRUCTURE(Dilations, h, w);
};

// One input axis of a Transpose: output extent = extent + pad_before + pad_after.
struct TransposeAxisData {
  std::int32_t extent = 0;
  std::int32_t pad_before = 0;
  std::int32_t pad_after = 0;
  NOP_STRUCTURE(TransposeAxisData, extent, pad_before, pad_after);
};

std::ostream& operator<<(std::ostream& os, DataType type);
std::ostream& operator<<(std::ostream& os, const Tensor& tensor);
// "pad=[t=..,b=..,l=..,r=..]"
std::ostream& operator<<(std::ostream& os, const Padding& padding);
// "(pad_before,extent,pad_after)"
std::ostream& operator<<(std::ostream& os, const TransposeAxisData& axis);
// "[" entries joined by `separator` "]"
std::string TransposeAxisDataToString(const std::vector<TransposeAxisData>& axes,
                                      std::string_view separator);

// Translator plug-ins read these records by layout: keep the member order and types.
static_assert(sizeof(DataType) == 4);
static_assert(std::is_standard_layout_v<Layout>);
static_assert(sizeof(Layout) == sizeof(std::vector<char>));
static_assert(std::is_standard_layout_v<Shape>);
static_assert(offsetof(Shape, shape) == 0);
static_assert(offsetof(Shape, rank) == sizeof(std::vector<std::int32_t>));
static_assert(offsetof(Shape, size) == offsetof(Shape, rank) + sizeof(std::int32_t));
static_assert(offsetof(Shape, layout) == offsetof(Shape, size) + sizeof(std::int32_t));
static_assert(sizeof(Shape) ==
              sizeof(std::vector<std::int32_t>) + 2 * sizeof(std::int32_t) + sizeof(Layout));
static_assert(std::is_standard_layout_v<Tensor>);
static_assert(offsetof(Tensor, type) == 0);
static_assert(offsetof(Tensor, shape) == alignof(Shape));
static_assert(offsetof(Tensor, id) == offsetof(Tensor, shape) + sizeof(Shape));
static_assert(sizeof(Tensor) == offsetof(Tensor, id) + sizeof(std::string));
static_assert(sizeof(Padding) == 16 && sizeof(Strides) == 8 && sizeof(Dilations) == 8);
static_assert(sizeof(TransposeAxisData) == 12 && sizeof(QuantizationParameter) == 8);

}  // namespace nyra::ir
