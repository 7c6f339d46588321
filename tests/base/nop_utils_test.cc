// The bounded libnop reader: short or lying inputs are errors, never large allocations or
// reads past the end.
#include "base/nop_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/node_variant.h"

namespace nyra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the outcome of a read into one string that tests can compare. Only `std::runtime_error` is
// caught: a `std::bad_alloc` from an oversized allocation would escape and fail the test.
template <class T>
std::string ReadError(const Bytes& bytes) {
  try {
    NopDeserialize<T>(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "read succeeded";
}

// A container header claiming `length` followed by only a few bytes: prefix byte, then the
// length as a 64-bit unsigned integer (0xCF marker in libnop's encoding).
Bytes LyingHeader(std::uint8_t prefix, std::uint64_t length) {
  Bytes b = {prefix};
  const Bytes len = NopSerialize(length);
  b.insert(b.end(), len.begin(), len.end());
  // Eight payload bytes follow whatever the header claims. A blob of 9 is therefore one byte too
  // long, while a blob of 6 fits and gets as far as the check for whole elements.
  b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  return b;
}

TEST(NopUtils, RoundTrip) {
  const std::vector<std::int32_t> v = {1, -2, 300000};
  EXPECT_EQ(NopDeserialize<std::vector<std::int32_t>>(NopSerialize(v)), v);
  EXPECT_EQ(NopDeserialize<std::string>(NopSerialize(std::string("abc"))), "abc");
}

struct LyingCase {
  const char* name;
  Bytes bytes;
  // Holds a `ReadError<T>`, which lets one test body serve cases that read different types.
  std::function<std::string(const Bytes&)> read;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of a dump
// of the struct.
void PrintTo(const LyingCase& c, std::ostream* os) { *os << c.name; }

class LyingLengthTest : public ::testing::TestWithParam<LyingCase> {};

TEST_P(LyingLengthTest, IsRejected) {
  EXPECT_EQ(GetParam().read(GetParam().bytes), GetParam().message);
}

// Integer vectors are blobs with a length in bytes, so a false length is refused at once, and 6
// bytes cannot hold whole 4-byte integers. Float and tensor vectors are arrays with a count of
// elements: the reader goes on to the first element and fails there, because payload byte 1 is not
// the prefix of either type.
INSTANTIATE_TEST_SUITE_P(
    Cases, LyingLengthTest,
    ::testing::Values(
        LyingCase{"Int32Blob", LyingHeader(0xBC, 1ull << 40), ReadError<std::vector<std::int32_t>>,
                  "Error: Deserialization: Read Limit Reached"},
        LyingCase{"Int8Blob", LyingHeader(0xBC, 9), ReadError<std::vector<std::int8_t>>,
                  "Error: Deserialization: Read Limit Reached"},
        LyingCase{"String", LyingHeader(0xBD, 1ull << 62), ReadError<std::string>,
                  "Error: Deserialization: Read Limit Reached"},
        LyingCase{"FloatArray", LyingHeader(0xBA, 1ull << 60), ReadError<std::vector<float>>,
                  "Error: Deserialization: Unexpected Encoding Type"},
        LyingCase{"TensorArray", LyingHeader(0xBA, 1ull << 60), ReadError<std::vector<ir::Tensor>>,
                  "Error: Deserialization: Unexpected Encoding Type"},
        LyingCase{"BlobNotMultipleOfElement", LyingHeader(0xBC, 6),
                  ReadError<std::vector<std::int32_t>>,
                  "Error: Deserialization: Invalid Container Length"},
        LyingCase{"Empty", Bytes{}, ReadError<ir::InternalNodeVariant>,
                  "Error: Deserialization: Read Limit Reached"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NopUtils, ArrayLengthBeyondElementsRunsOutOfBytes) {
  // A float array claiming 2^60 elements followed by two real ones ends when the bytes do.
  Bytes b = {0xBA};
  const Bytes len = NopSerialize(std::uint64_t{1} << 60);
  b.insert(b.end(), len.begin(), len.end());
  // Properly encoded floats get the reader past the type check that stops the FloatArray case, so
  // it fails on the third element, for want of bytes.
  for (float f : {1.0f, 2.0f}) {
    const Bytes e = NopSerialize(f);
    b.insert(b.end(), e.begin(), e.end());
  }
  EXPECT_EQ(ReadError<std::vector<float>>(b), "Error: Deserialization: Read Limit Reached");
}

TEST(NopUtils, EveryTruncationOfANodeIsAnError) {
  ir::QuantizedConv2d conv;
  conv.input = {ir::DataType::UInt8, ir::Shape({1, 3, 8, 8}, ir::layout::NCHW), "in"};
  conv.weight = {ir::DataType::Int8, ir::Shape({4, 3, 3, 3}, ir::layout::OIHW), "w"};
  conv.output_channels = 4;
  const Bytes full = NopSerialize(ir::InternalNodeVariant{conv});
  // Covers each proper prefix, from no bytes at all to one byte short.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(ReadError<ir::InternalNodeVariant>(part),
              "Error: Deserialization: Read Limit Reached")
        << "truncated to " << n << " bytes";
  }
  // The whole buffer must still read, which shows that the errors above come from the cut and not
  // from the node.
  EXPECT_EQ(ReadError<ir::InternalNodeVariant>(full), "read succeeded");
}

TEST(NopUtils, ReaderChecksEveryRequest) {
  const std::uint8_t data[4] = {1, 2, 3, 4};
  BoundedBufferReader reader(data, sizeof data);
  // `Ensure` only asks; it consumes nothing, so all four bytes are still there afterwards.
  EXPECT_TRUE(reader.Ensure(4));
  EXPECT_FALSE(reader.Ensure(5));
  std::uint16_t two[3];
  // Three 16-bit values need 6 bytes of the 4. The refused read must leave the position alone: the
  // skip of 2, the refused skip of 3 and the read of one value then use up exactly the 4 bytes.
  EXPECT_FALSE(reader.Read(two, two + 3));
  EXPECT_TRUE(reader.Skip(2));
  EXPECT_FALSE(reader.Skip(3));
  EXPECT_TRUE(reader.Read(two, two + 1));
  EXPECT_TRUE(reader.empty());
  std::uint8_t byte = 0;
  EXPECT_FALSE(reader.Read(&byte));
}

}  // namespace
}  // namespace nyra
