// Compiled-function and translated-function records: ordered insertion, moves and
// copies, the conversions between I/O areas, and the bracketed text forms.
#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

#include "artifact/translated_function.h"
#include "support/check_failure.h"
#include "virtual/code/func_low.h"
#include "virtual/print_containers.h"

namespace {

using namespace nyra::compile;

// The size 24 equals 2 * 3 * 4, the element count of the shape, so a printed range of 64 to 88
// could come from either; the printing test separates them with a scalar area.
IoArea Area(bool internal, bool layout_flag, int idx) {
  IoArea area;
  area.is_internal = internal;
  area.layout_flag = layout_flag;
  area.idx = idx;
  area.start = 64;
  area.size = 24;
  area.dtype = 1;
  area.shape = nyra::ir::Shape({2, 3, 4}, nyra::ir::Layout{'C', 'H', 'W'});
  area.qtz_info = {nyra::ir::QuantizationParameter{0.5f, 3}};
  return area;
}

// Program, buffers, inputs, offsets and units each get at least one entry, so that a move which
// leaves one of them filled can be noticed.
SubFuncLow Record(int index) {
  SubFuncLow record;
  record.index = index;
  record.program.resize(2);
  record.buffers[buffer::Buffer<buffer::DATA>{1}] = PhysicalBuffer{Memory::DATA_MEM, 0, 8};
  record.io.inputs = {Area(false, false, 0)};
  record.io.offset = {{"x", 0}};
  record.spill_size = 128;
  record.units[instructions::InstrId(1)] = Unit{Module::LOAD_TILE, 0};
  return record;
}

TEST(FuncLow, RecordsInsertedOutOfOrderEndUpOrderedByIndex) {
  FuncLow function;
  for (int index : {2, 0, 1, 5}) InsertSubFunction(function, Record(index));
  std::vector<int> order;
  for (const SubFuncLow& r : function.subfunctions) order.push_back(r.index);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 5}));
}

// In the threadsafe style gtest runs the test again from its start in the child process, so the
// first insertion is repeated there before the second one fails.
TEST(FuncLowDeathTest, SameIndexTwiceIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FuncLow function;
  InsertSubFunction(function, Record(1));
  EXPECT_CHECK_FAILURE(InsertSubFunction(function, Record(1)), "subgraph 1 compiled twice");
}

// The standard leaves most moved-from containers in an unspecified state, while this record
// promises empty ones. Reading source after std::move is therefore intended. The plain numbers are
// copied and stay.
TEST(SubFuncLow, MoveEmptiesTheContainersAndKeepsTheNumbers) {
  SubFuncLow source = Record(3);
  SubFuncLow moved(std::move(source));
  EXPECT_EQ(moved.program.size(), 2u);
  EXPECT_EQ(moved.io.inputs.size(), 1u);
  EXPECT_TRUE(source.program.empty());
  EXPECT_TRUE(source.buffers.empty());
  EXPECT_TRUE(source.units.empty());
  EXPECT_TRUE(source.io.inputs.empty());
  EXPECT_TRUE(source.io.offset.empty());
  EXPECT_EQ(source.index, 3);
  EXPECT_EQ(source.spill_size, 128);
}

// The shape shrinks to a vector of extents: its layout, CHW in the source, is not among the values
// compared.
TEST(TranslatedRecords, AxoAreaKeepsFlagsNumbersAndExtentsOnly) {
  const nyra::axo::IoArea area = ToAxoIoArea(Area(true, true, 7));
  EXPECT_TRUE(area.is_internal);
  EXPECT_TRUE(area.layout_flag);
  EXPECT_EQ(area.idx, 7);
  EXPECT_EQ(area.start, 64);
  EXPECT_EQ(area.size, 24);
  EXPECT_EQ(area.shape, (std::vector<std::int32_t>{2, 3, 4}));
}

TEST(TranslatedRecords, SimAreaCarriesEverythingButTheLayoutFlag) {
  const IoArea source = Area(false, true, 2);
  const nyra::sim::SimIoArea area = ToSimIoArea(source);
  EXPECT_FALSE(area.is_internal);
  EXPECT_EQ(area.idx, 2);
  EXPECT_EQ(area.start, 64);
  EXPECT_EQ(area.size, 24);
  EXPECT_EQ(area.dtype, 1);
  EXPECT_EQ(area.shape.shape, source.shape.shape);
  EXPECT_EQ(area.shape.layout, source.shape.layout);
  ASSERT_EQ(area.qtz_info.size(), 1u);
  EXPECT_EQ(area.qtz_info[0].zero_point, 3);
}

// The argument is consumed, so stored must not be used afterwards. One input against two outputs,
// of which only the last is internal, makes swapped lists or reordered areas visible.
TEST(TranslatedRecords, SimFunctionKeepsRecordsAndAreasOfEachSubFunction) {
  SimulatorFunctionSerDes stored;
  SimulatorFunctionSerDes::SubFunction sub;
  sub.instructions = {{Unit{Module::ACTIVATION, 1}, {{1, 2, 3}}}};
  sub.io.inputs = {Area(false, false, 0)};
  sub.io.outputs = {Area(false, false, 1), Area(true, false, 2)};
  sub.io.offset = {{"x", 0}};
  sub.spill_size = 9;
  stored.subfunctions = {sub};
  stored.params = {4, 5};
  stored.identities = {Identity{0, 1, 2}};
  const nyra::sim::Function f = ToSimFunction(std::move(stored));
  ASSERT_EQ(f.subfunctions.size(), 1u);
  EXPECT_EQ(f.subfunctions[0].instructions.at(Unit{Module::ACTIVATION, 1}),
            (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
  EXPECT_EQ(f.subfunctions[0].inputs.size(), 1u);
  EXPECT_EQ(f.subfunctions[0].outputs.size(), 2u);
  EXPECT_TRUE(f.subfunctions[0].outputs[1].is_internal);
  EXPECT_EQ(f.subfunctions[0].spill_size, 9);
  EXPECT_EQ(f.params, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(f.identities, (std::vector<Identity>{Identity{0, 1, 2}}));
}

TEST(TranslatedRecords, CopyOfAnAxoFunctionIsIndependent) {
  nyra::axo::Function source;
  source.subfunctions.push_back({{1, 2}, {}, {}, 0});
  nyra::axo::Function copy = source;
  copy.subfunctions[0].code[0] = 9;
  EXPECT_EQ(source.subfunctions[0].code, (std::vector<std::uint8_t>{1, 2}));
}

// Map entries follow one another without a separator, while vectors put the given character
// between elements and none after the last.
TEST(PrintContainers, MapsAndVectorsInBrackets) {
  EXPECT_EQ(PrintMap({}), "[]");
  EXPECT_EQ(PrintMap({{"a", 1}, {"b", 2}}), "[{a, 1}{b, 2}]");
  EXPECT_EQ(PrintVec(std::vector<int>{}, ','), "[]");
  EXPECT_EQ(PrintVec(std::vector<int>{1, 2, 3}, ';'), "[1;2;3]");
  EXPECT_EQ(PrintVec(std::vector<nyra::ir::QuantizationParameter>{{0.5f, 3}, {0.25f, 0}}, ','),
            "[QParam{0.5,3},QParam{0.25,0}]");
}

// The end of the range is start plus the shape's element count, not start plus size. The scalar
// has no extents, so its count is the empty product 1 and it prints 64 - 65 although size is still
// 24. Its layout_flag is set, yet the text shows no trace of it.
TEST(PrintContainers, AreasPrintTheirRangeOverTheShapesElementCount) {
  std::ostringstream one;
  one << Area(true, false, 1);
  EXPECT_EQ(one.str(), "{int=1, idx=1, [64 - 88], size=24, qtz_info=[QParam{0.5,3}]}");
  IoArea scalar = Area(false, true, 2);
  scalar.shape = nyra::ir::Shape();
  scalar.shape.shape.clear();
  scalar.qtz_info.clear();
  EXPECT_EQ(PrintVec(std::vector<IoArea>{Area(false, false, 0), scalar}, ','),
            "[{int=0, idx=0, [64 - 88], size=24, qtz_info=[QParam{0.5,3}]},"
            "{int=0, idx=2, [64 - 65], size=24, qtz_info=[]}]");
  EXPECT_EQ(PrintVec(std::vector<IoArea>{}, ','), "[]");
}

}  // namespace
