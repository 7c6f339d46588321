// Instruction ids and the per-subgraph id generator.
#include "virtual/id_gen.h"

#include <dlfcn.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "virtual/buffers.h"
#include "virtual/instr_id.h"

namespace nyra::compile::instructions {
namespace {

using buffer::ACC;
using buffer::DATA;
using buffer::SPILL;
using buffer::WEIGHT;

// One step of the upper half of a 64-bit id. Adding 3 * kSub moves an id into subgraph 3 and
// leaves its lower 32 bits, the running number, as they were.
constexpr int64_t kSub = int64_t{1} << 32;

TEST(IdGen, StartZeroIssuesIndependentSequencesPerKind) {
  IdGen gen(0);
  EXPECT_EQ(gen.NewInstrId(), InstrId{1});
  EXPECT_EQ(gen.NewBuffer<DATA>().id, 1);
  EXPECT_EQ(gen.NewInstrId(), InstrId{2});
  EXPECT_EQ(gen.NewBuffer<WEIGHT>().id, 1);
  EXPECT_EQ(gen.NewBuffer<DATA>().id, 2);
  EXPECT_EQ(gen.NewBuffer<WEIGHT>().id, 2);
  EXPECT_EQ(gen.NewInstrId(), InstrId{3});
  EXPECT_EQ(gen.NewBuffer<ACC>().id, 1);
  EXPECT_EQ(gen.NewBuffer<SPILL>().id, 1);
  // The counters follow two conventions: the instruction counter holds the last id issued, so
  // three ids leave 3, while a buffer counter holds the next one, so two DATA buffers also leave
  // 3.
  EXPECT_EQ(gen.instr_counter, 3);
  EXPECT_EQ(gen.data_counter, 3);
  EXPECT_EQ(gen.weight_counter, 3);
  EXPECT_EQ(gen.acc_counter, 2);
  EXPECT_EQ(gen.spill_counter, 2);
}

TEST(IdGen, SubgraphStartPrintsAsSubgraphDotNumber) {
  IdGen gen(3 * kSub);
  const InstrId id = gen.NewInstrId();
  EXPECT_EQ(id.value, 3 * kSub + 1);
  EXPECT_EQ(to_string(id), "3.1");
  std::ostringstream os;
  os << gen.NewBuffer<DATA>();
  EXPECT_EQ(os.str(), "D3.1");
}

TEST(IdGen, DefaultStartsLikeZero) {
  IdGen gen;
  EXPECT_EQ(gen.instr_counter, 0);
  EXPECT_EQ(gen.data_counter, 1);
  EXPECT_EQ(gen.spill_counter, 1);
}

TEST(InstrId, TextForm) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // For 3 * kSub + 17 the upper 32 bits hold 3 and the lower 17, giving "3.17"; -1 has all bits
  // set in both halves.
  const Case cases[] = {
      {0, "0.0"},
      {5, "0.5"},
      {kSub + 5, "1.5"},
      {3 * kSub + 17, "3.17"},
      // Both halves print unsigned.
      {-1, "4294967295.4294967295"},
      {int64_t{0x7fffffff} * kSub + 0x80000000ll, "2147483647.2147483648"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(InstrId{c.value}), c.text) << c.value;
    std::ostringstream os;
    os << InstrId{c.value};
    EXPECT_EQ(os.str(), c.text) << c.value;
  }
}

TEST(InstrId, OrdersAsSignedAndHashesToItsValue) {
  // Order follows the signed 64-bit value, so -1 sorts before 0 although it prints with the
  // largest halves.
  EXPECT_LT(InstrId{-1}, InstrId{0});
  EXPECT_LT(InstrId{1}, InstrId{kSub});
  std::map<InstrId, int> m{{InstrId{kSub}, 0}, {InstrId{-3}, 1}, {InstrId{2}, 2}};
  EXPECT_EQ(m.begin()->first, InstrId{-3});
  EXPECT_EQ(std::hash<InstrId>{}(InstrId{kSub + 7}), static_cast<size_t>(kSub + 7));
}

// The translator plug-ins bind these printers by name from the main library.
TEST(InstrId, PrintersAreExportedFromTheMainLibrary) {
  // The typed pointers pick the InstrId overload out of each overload set.
  std::string (*to_str)(InstrId) = &to_string;
  std::ostream& (*print)(std::ostream&, InstrId) = &operator<<;
  for (void* fn : {reinterpret_cast<void*>(to_str), reinterpret_cast<void*>(print)}) {
    Dl_info info{};
    // dladdr returns 0 on failure, so stop here before dli_fname is read.
    ASSERT_NE(dladdr(fn, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libnyraxo-full"), std::string::npos)
        << info.dli_fname;
  }
}

}  // namespace
}  // namespace nyra::compile::instructions
