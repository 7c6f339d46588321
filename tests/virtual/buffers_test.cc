// Buffers, memories and units: printers, orderings and the buffer queries.
#include "virtual/buffers.h"

#include <dlfcn.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile {
namespace {

using buffer::ACC;
using buffer::Buffer;
using buffer::BufferVariant;
using buffer::DATA;
using buffer::SPILL;
using buffer::WEIGHT;

// Weight of the part before the dot: an id prints as its quotient and remainder by this value, so
// 2 * kSub + 1 shows as "2.1".
constexpr int64_t kSub = int64_t{1} << 32;

// Formats a value through its own stream operator. The using-declarations add the operators of
// both namespaces to the candidates for the unqualified <<. An exception thrown by an operator
// leaves Print, which the Module and Unit tests depend on.
template <typename T>
std::string Print(const T& v) {
  using sync::operator<<;
  using buffer::operator<<;
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(Buffer, PrintsKindLetterAndIdHalves) {
  EXPECT_EQ(Print(Buffer<DATA>{5}), "D0.5");
  EXPECT_EQ(Print(Buffer<WEIGHT>{2 * kSub + 1}), "W2.1");
  EXPECT_EQ(Print(Buffer<ACC>{kSub}), "A1.0");
  EXPECT_EQ(Print(Buffer<SPILL>{0}), "S0.0");
  // Signed quotient and remainder, truncating toward zero.
  EXPECT_EQ(Print(Buffer<DATA>{-(kSub + 3)}), "D-1.-3");
  EXPECT_EQ(Print(BufferVariant{Buffer<SPILL>{3 * kSub + 12}}), "S3.12");
  EXPECT_EQ(Print(BufferVariant{Buffer<ACC>{7}}), "A0.7");
}

TEST(Buffer, IsZeroBuf) {
  EXPECT_TRUE(buffer::IsZeroBuf(Buffer<DATA>{0}));
  EXPECT_TRUE(buffer::IsZeroBuf(Buffer<WEIGHT>{0}));
  EXPECT_TRUE(buffer::IsZeroBuf(Buffer<ACC>{0}));
  // The kind counts as well as the id: SPILL with id 0 is not a zero buffer, although the other
  // three kinds with id 0 are.
  EXPECT_FALSE(buffer::IsZeroBuf(Buffer<SPILL>{0}));
  EXPECT_FALSE(buffer::IsZeroBuf(Buffer<DATA>{1}));
  EXPECT_FALSE(buffer::IsZeroBuf(Buffer<WEIGHT>{-1}));
  EXPECT_FALSE(buffer::IsZeroBuf(Buffer<SPILL>{4}));
}

TEST(Buffer, BufTypeGivesTheKindsMemory) {
  EXPECT_EQ(buffer::BufType(Buffer<DATA>{1}), Memory::DATA_MEM);
  EXPECT_EQ(buffer::BufType(Buffer<WEIGHT>{1}), Memory::WEIGHT_MEM);
  EXPECT_EQ(buffer::BufType(Buffer<ACC>{1}), Memory::ACC_MEM);
  EXPECT_EQ(buffer::BufType(Buffer<SPILL>{1}), Memory::DDR_MEM);
}

// The mapped values tag the insertions, so iteration reveals the key order: DATA -2, 7, 100 (tags
// 3, 5, 1), then WEIGHT, ACC and SPILL. SPILL holds the smallest id, -5, and still comes last
// because the kind is compared first.
TEST(Buffer, VariantOrdersByKindThenId) {
  std::map<BufferVariant, int> m;
  m[Buffer<WEIGHT>{1}] = 0;
  m[Buffer<DATA>{100}] = 1;
  m[Buffer<SPILL>{-5}] = 2;
  m[Buffer<DATA>{-2}] = 3;
  m[Buffer<ACC>{0}] = 4;
  m[Buffer<DATA>{7}] = 5;
  std::vector<int> order;
  for (const auto& [k, v] : m) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{3, 5, 1, 0, 4, 2}));
  EXPECT_EQ(BufferVariant{Buffer<DATA>{3}}, BufferVariant{Buffer<DATA>{3}});
  EXPECT_NE(BufferVariant{Buffer<DATA>{3}}, BufferVariant{Buffer<WEIGHT>{3}});
}

TEST(Memory, Printer) {
  EXPECT_EQ(Print(Memory::DATA_MEM), "DATA");
  EXPECT_EQ(Print(Memory::WEIGHT_MEM), "WEIGHT");
  EXPECT_EQ(Print(Memory::CODE_MEM), "CODE");
  EXPECT_EQ(Print(Memory::ACC_MEM), "ACC");
  EXPECT_EQ(Print(Memory::DDR_MEM), "DDR");
  // These two values print as nothing and do not throw, unlike the bad Module values below.
  EXPECT_EQ(Print(static_cast<Memory>(7)), "");
  EXPECT_EQ(Print(static_cast<Memory>(-1)), "");
}

TEST(Module, Printer) {
  const std::pair<Module, const char*> cases[] = {
      {Module::LOAD_WEIGHT, "LOADW"},     {Module::LOAD_TILE, "LOADT"},
      {Module::STORE_TILE, "STORE"},      {Module::CONVOLUTION, "CONV"},
      {Module::DW_CONVOLUTION, "DWCONV"}, {Module::ACTIVATION, "ACT"},
      {Module::PERMUTATOR, "PERM"},
  };
  for (const auto& [m, text] : cases) EXPECT_EQ(Print(m), text);
  for (int bad : {6, 8, -1}) {
    try {
      Print(static_cast<Module>(bad));
      // FAIL returns from the test, so a value that prints without throwing cannot pass unnoticed.
      FAIL() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown Module value provided.");
    }
  }
}

TEST(Unit, PrinterAndOrdering) {
  EXPECT_EQ(Print(Unit{Module::CONVOLUTION, 1}), "CONV(1)");
  EXPECT_EQ(Print(Unit{Module::ACTIVATION, -2}), "ACT(-2)");
  EXPECT_THROW(Print(Unit{Module::MERGE, 0}), std::runtime_error);
  // The module decides before the index, so index 5 sorts below index 0 here. The extra
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_LT((Unit{Module::LOAD_WEIGHT, 5}), (Unit{Module::LOAD_TILE, 0}));
  EXPECT_LT((Unit{Module::CONVOLUTION, 0}), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_EQ((Unit{Module::CONVOLUTION, 1}), (Unit{Module::CONVOLUTION, 1}));
  EXPECT_NE((Unit{Module::CONVOLUTION, 1}), (Unit{Module::DW_CONVOLUTION, 1}));
}

TEST(Buffer, VariantPrinterIsExportedFromTheMainLibrary) {
  // The typed pointer picks the BufferVariant overload out of the overload set, which gives dladdr
  // one address to look up.
  std::ostream& (*print)(std::ostream&, const BufferVariant&) = &buffer::operator<<;
  Dl_info info{};
  // dladdr returns 0 when no loaded object contains the address; stopping here keeps dli_fname
  // from being read while it is still null.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(print), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libnyraxo-full"), std::string::npos);
}

}  // namespace
}  // namespace nyra::compile
