// Instruction-stream files: round trip, id counters and refusal of damaged files.
#include "virtual/instruction_stream.h"
#include "support/check_failure.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/nop_utils.h"
#include "support/temp_dir.h"
#include "virtual/id_gen.h"
#include "virtual/instruction_printer.h"

namespace nyra::compile::instructions {
namespace {

namespace fs = std::filesystem;

// The comparison in KeptFieldsRoundTrip goes through this text, so it covers just what the
// instruction printer writes; a field the printer leaves out needs a check of its own.
std::string Print(const InstructionVariant& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Tests dump code_ to path_, may patch the bytes, and restore from the same path_. GoogleTest
// builds a new fixture for each test, so neither the directory nor the program carries over.
class InstructionStreamTest : public ::testing::Test {
 protected:
  template <typename T>
  void Add(T instr) {
    // Inserting at the end makes the order of the Add calls the program order, and so the order of
    // the records in the file. The caller sets the id beforehand.
    code_.insertAt(instr, code_.program_order.end());
  }

  std::vector<uint8_t> Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    // Stream buffer iterators hand over raw bytes without skipping whitespace. A file that can't
    // be opened gives an empty vector, which the size checks and comparisons in the tests then
    // report.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Write(const std::vector<uint8_t>& bytes) const {
    // Truncation matters because tests write shorter images over longer ones; a leftover tail
    // would count as trailing bytes. The stream closes when the function returns, so the data is
    // on file before Restore opens it.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Gives "no error" when Restore succeeds, so a damaged file that is accepted shows up as a
  // readable mismatch. An exception that isn't a runtime_error passes through and fails the test.
  std::string RestoreError() const {
    try {
      Restore(path_);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }

  // A program whose instructions set only fields the file keeps, so that they print the same
  // after a round trip.
  void BuildKeptProgram() {
    LoadWeight lw;
    lw.dest = WBuf{10};
    lw.buff_addr = 64;
    lw.count = 3;
    // The ids rise with gaps (1, 2, 4, 5, 6, 8, 9, 12, 13, 14), so a reader that renumbered the
    // instructions would be noticed. There are ten instructions, and the damage tests rely on that
    // count.
    lw.id = InstrId{1};
    lw.batch_index = 1;
    Add(lw);
    LoadTile lt;
    lt.dest = DBuf{20};
    lt.addr = 5;
    lt.h = 2;
    lt.w = 3;
    lt.d = 4;
    lt.stride = 6;
    lt.duplicate = true;
    lt.is_fill = true;
    lt.fp32_to_bf16 = true;
    lt.ch_half_zero = true;
    lt.id = InstrId{2};
    Add(lt);
    Convolution c;
    c.dest = ABuf{7};
    c.acc = ABuf{6};
    c.dbuf = DBuf{20};
    c.wbuf = WBuf{10};
    c.toh = 2;
    c.kh = 3;
    c.accumulate = true;
    // A negative value, so the sign has to survive the file as well.
    c.zero_point = -3;
    c.dil_h = 1;
    c.is_small = true;
    c.bf16_on = true;
    c.pack_mode = WeightPackMode::Index;
    c.pack_aligned = true;
    c.pack_block_info = 'q';
    c.id = InstrId{4};
    Add(c);
    ActRegular a;
    a.dest = WBuf{11};
    a.param_buf = WBuf{10};
    a.input_buf = ABuf{7};
    a.height = 2;
    a.width = 2;
    ActRegular::ActRegularMatMulImpl mm;
    mm.act_type = ActApproxBf16Type::Sigmoid;
    // 300 doesn't fit in one byte, so this member needs a longer integer encoding than its
    // neighbours.
    mm.lut_scale = 300;
    mm.b = 2;
    mm.input_stride = 9;
    // This is the alternative with index 3 of impl, which KeptFieldsRoundTrip reads back with
    // std::get<3>.
    a.impl = mm;
    a.id = InstrId{5};
    Add(a);
    ActResidual r;
    r.dest = SBuf{3};
    r.param_buf = WBuf{10};
    r.i0_buf = ABuf{7};
    r.i1_buf = DBuf{20};
    r.i0h = 2;
    ActResidual::ActResidualBf16Impl bf;
    bf.i1w = 4;
    bf.i0s = 5;
    bf.act_type = ActApproxBf16Type::GELU;
    r.impl = bf;
    r.id = InstrId{6};
    Add(r);
    MatMulLoadTile ml;
    ml.dest = DBuf{21};
    // The duplicates of a MatMulLoadTile are kept, unlike those of a LoadTile, which
    // FieldsTheFileDoesNotKeepReadBackAsDefaults expects to come back empty.
    ml.duplicates = {DBuf{22}};
    ml.th = 4;
    ml.src_mem_type = ExtMemType::ExtParamBuf;
    ml.id = InstrId{8};
    Add(ml);
    MatMul m;
    m.dest = ABuf{8};
    m.ibuf = DBuf{21};
    m.wbuf = WBuf{10};
    m.batch = 2;
    m.w_batch = 1;
    m.tile_off_w = 3;
    m.id = InstrId{9};
    Add(m);
    RunReshaper rr;
    rr.dest_buf = DBuf{23};
    rr.input_buf = DBuf{22};
    rr.code_buf = WBuf{10};
    rr.reshaper_args = {1, 2, 3, 4, 5, 6, 7, 8};
    rr.id = InstrId{12};
    Add(rr);
    StoreTile st;
    st.databuf = DBuf{23};
    st.bufferAddr = 100;
    st.tile_depth = 2;
    st.is_spill = true;
    st.id = InstrId{13};
    Add(st);
    DummyStore<WBuf> ds;
    ds.source = WBuf{11};
    ds.id = InstrId{14};
    Add(ds);
  }

  // Must stay ahead of dir_ and path_: members are initialised in declaration order and both are
  // computed from it. It is also destroyed after them.
  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const std::string path_ = temp_.File("sub_0.nv_vir");
  CodeEmitter<InstructionVariant> code_{0};
};

TEST_F(InstructionStreamTest, KeptFieldsRoundTrip) {
  BuildKeptProgram();
  Dump(code_, path_);
  const auto back = Restore(path_);
  // The order is asserted first because the loop below looks up every id with at(), which would
  // throw on a missing one.
  ASSERT_EQ(std::vector<InstrId>(back.program_order.begin(), back.program_order.end()),
            std::vector<InstrId>(code_.program_order.begin(), code_.program_order.end()));
  for (InstrId id : code_.program_order) {
    EXPECT_EQ(Print(back.instructions.at(id).first), Print(code_.instructions.at(id).first));
    // The printed text alone need not tell two alternatives apart, so the variant index is
    // compared too.
    EXPECT_EQ(back.instructions.at(id).first.index(), code_.instructions.at(id).first.index());
  }
  const auto& mm = std::get<ActRegular>(back.instructions.at(InstrId{5}).first);
  EXPECT_EQ(std::get<3>(mm.impl).b, 2u);
  EXPECT_EQ(std::get<RunReshaper>(back.instructions.at(InstrId{12}).first).reshaper_args[7], 8);
  // Counters: the largest instruction id, and the largest id of each buffer kind plus one.
  EXPECT_EQ(back.id_gen->instr_counter, 14);
  // DBuf{23}, used by the RunReshaper and the StoreTile, gives 24. Likewise WBuf{11} gives 12,
  // ABuf{8} gives 9 and SBuf{3} gives 4.
  EXPECT_EQ(back.id_gen->data_counter, 24);
  EXPECT_EQ(back.id_gen->weight_counter, 12);
  EXPECT_EQ(back.id_gen->acc_counter, 9);
  EXPECT_EQ(back.id_gen->spill_counter, 4);
  // The restored program must own a separate generator; with a shared one, new ids in one program
  // would advance the counters of the other.
  EXPECT_NE(back.id_gen, code_.id_gen);
}

// The file is read by outside tools: each kind is the variant alternative of its record and
// a structure of exactly the members the format lists.
TEST_F(InstructionStreamTest, EachKindIsWrittenAsItsRecordWithItsMemberCount) {
  struct Case {
    InstructionVariant instr;
    uint8_t alternative;
    uint8_t members;
  };
  // Alternatives run from 0 to 24. ActResidualNoAcc repeats the 8 and 9 of ActResidual because it
  // is written as that part of itself, so its row has no number of its own.
  const Case cases[] = {
      {LoadWeight{}, 0, 5},          {LoadTile{}, 1, 13},         {FillTile{}, 2, 6},
      {StoreTile{}, 3, 12},          {SpillTile{}, 4, 6},         {Convolution{}, 5, 27},
      {DWConvolution{}, 6, 22},      {ActRegular{}, 7, 8},        {ActResidual{}, 8, 9},
      {ActResidualNoAcc{}, 8, 9},    {Upsampling{}, 9, 14},       {RunMaxPool{}, 10, 16},
      {MergeSubTiles{}, 11, 4},      {RunMaxPoolBf16{}, 12, 16},  {MatMulLoadTile{}, 13, 14},
      {MatMulLoadWeight{}, 14, 14},  {MatMul{}, 15, 21},          {MatMulStoreTile{}, 16, 12},
      {MatMulStoreWeight{}, 17, 11}, {Bf16MatReduceMax{}, 18, 7}, {ConvertType{}, 19, 9},
      {RunReshaper{}, 20, 12},       {DummyLoad<WBuf>{}, 21, 2},  {DummyLoad<DBuf>{}, 22, 2},
      {DummyStore<WBuf>{}, 23, 3},   {DummyStore<DBuf>{}, 24, 3},
  };
  for (const Case& c : cases) {
    // A new emitter for each row keeps the file at a single record, which puts the header bytes at
    // the fixed offsets 0 to 4.
    CodeEmitter<InstructionVariant> one(0);
    one.insertAt(c.instr, one.program_order.end());
    Dump(one, path_);
    const std::vector<uint8_t> bytes = Bytes();
    // Stops the test before the unchecked indexing below would read past a file that is too short.
    ASSERT_GE(bytes.size(), 5u);
    // Count 1, variant prefix, alternative, structure prefix, member count.
    EXPECT_EQ(bytes[0], 1) << c.instr.index();
    EXPECT_EQ(bytes[1], 0xb8) << c.instr.index();
    EXPECT_EQ(bytes[2], c.alternative) << c.instr.index();
    EXPECT_EQ(bytes[3], 0xb9) << c.instr.index();
    EXPECT_EQ(bytes[4], c.members) << c.instr.index();
  }
}

TEST(InstructionStreamRecords, ImplementationRecordsHaveTheirMemberCounts) {
  // Serialises a bare record, with no record count or variant prefix ahead of it. The structure
  // prefix is therefore at offset 0 and the member count at 1, not at 3 and 4 as in a file.
  auto members = [](const auto& record) {
    const std::vector<uint8_t> bytes = NopSerialize(record);
    EXPECT_EQ(bytes.at(0), 0xb9);
    // Widened to int so that a mismatch prints as a number and not as a character.
    return static_cast<int>(bytes.at(1));
  };
  EXPECT_EQ(members(ActRegular::ActRegularImpl{}), 10);
  EXPECT_EQ(members(ActRegular::ActRegularOrvik1Impl{}), 7);
  EXPECT_EQ(members(ActRegular::ActRegularBf16Impl{}), 6);
  EXPECT_EQ(members(ActRegular::ActRegularMatMulImpl{}), 11);
  EXPECT_EQ(members(ActResidual::ActResidualImpl{}), 16);
  EXPECT_EQ(members(ActResidual::ActResidualOrvik1Impl{}), 13);
  EXPECT_EQ(members(ActResidual::ActResidualBf16Impl{}), 12);
  EXPECT_EQ(members(ActResidual::ActResidualMatMulImpl{}), 16);
}

TEST_F(InstructionStreamTest, ReshaperParametersAreMembersOfTheirOwn) {
  RunReshaper rr;
  rr.dest_buf = DBuf{3};
  rr.input_buf = DBuf{2};
  rr.code_buf = WBuf{1};
  // The last parameter is negative to pin the signed form: -8 is stored as the single byte 0xf8,
  // which is 256 - 8.
  rr.reshaper_args = {1, 2, 3, 4, 5, 6, 7, -8};
  rr.id = InstrId{9};
  Add(rr);
  Dump(code_, path_);
  // Three one-member buffer structures, then the eight parameters and the id as plain integers.
  const std::vector<uint8_t> expected = {1, 0xb8, 20, 0xb9, 12, 0xb9, 1, 3, 0xb9, 1,    2, 0xb9,
                                         1, 1,    1,  2,    3,  4,    5, 6, 7,    0xf8, 9};
  // The structure has 12 members: 3 buffers, 8 parameters and the id. Storing the parameters as
  // one nested array would change both that count and the bytes after it.
  EXPECT_EQ(Bytes(), expected);
  const auto back = Restore(path_);
  const auto& r = std::get<RunReshaper>(back.instructions.at(InstrId{9}).first);
  EXPECT_EQ(r.reshaper_args, rr.reshaper_args);
  EXPECT_EQ(r.dest_buf, DBuf{3});
  EXPECT_EQ(r.code_buf, WBuf{1});
}

// Every field expected to be lost is first set to something other than its default, since
// otherwise a kept field and a dropped one would read back alike.
TEST_F(InstructionStreamTest, FieldsTheFileDoesNotKeepReadBackAsDefaults) {
  LoadTile lt;
  lt.dest = DBuf{1};
  lt.loc.tensor.id = "x";
  lt.id2 = InstrId{77};
  lt.duplicates = {DBuf{2}};
  lt.local_stride = 5;
  lt.id = InstrId{1};
  Add(lt);
  Convolution c;
  c.dbuf = DBuf{1};
  c.lock_group = 4;
  c.interconnect = InterconnectType::SharedData;
  c.reduct_prev = true;
  c.is_transposed = true;
  c.id = InstrId{2};
  Add(c);
  MergeSubTiles m;
  m.dest = DBuf{5};
  m.inputs = {DBuf{1}};
  m.oH = 3;
  m.id = InstrId{3};
  Add(m);
  ActResidualNoAcc n;
  n.dest = DBuf{6};
  n.i0_buf = WBuf{3};
  // ActResidual has an i1_buf too, but the value set here isn't part of it. After the round trip
  // i1_buf is DBuf{0}, while dest survives.
  n.i1_buf = DBuf{4};
  n.id = InstrId{4};
  Add(n);
  Dump(code_, path_);
  const auto back = Restore(path_);
  const auto& blt = std::get<LoadTile>(back.instructions.at(InstrId{1}).first);
  EXPECT_EQ(blt.loc.tensor.id, "");
  EXPECT_EQ(blt.id2, InstrId{0});
  EXPECT_TRUE(blt.duplicates.empty());
  EXPECT_EQ(blt.local_stride, 0);
  const auto& bc = std::get<Convolution>(back.instructions.at(InstrId{2}).first);
  // The default of lock_group is -1, not 0: an unkept field must come back with its member's
  // initial value and not zeroed.
  EXPECT_EQ(bc.lock_group, -1);
  EXPECT_EQ(bc.interconnect, InterconnectType::None);
  EXPECT_FALSE(bc.reduct_prev);
  EXPECT_FALSE(bc.is_transposed);
  const auto& bm = std::get<MergeSubTiles>(back.instructions.at(InstrId{3}).first);
  // The destination is lost but oH below is kept, so a restored MergeSubTiles is only partly
  // filled in.
  EXPECT_EQ(bm.dest, BufferVariant(DBuf{0}));
  EXPECT_TRUE(bm.inputs.empty());
  EXPECT_EQ(bm.oH, 3);
  // Written as its ActResidual part.
  const auto& bn = std::get<ActResidual>(back.instructions.at(InstrId{4}).first);
  EXPECT_EQ(bn.dest, BufferVariant(DBuf{6}));
  EXPECT_EQ(bn.i1_buf, DBuf{0});
}

TEST_F(InstructionStreamTest, RecordsWithoutIdGetFreshOnesAfterEveryStoredId) {
  ConvertType a;
  a.ibuf = DBuf{1};
  a.pbuf = WBuf{2};
  a.in_h = 3;
  a.id = InstrId{40};  // not kept by the file
  Add(a);
  LoadWeight lw;
  lw.id = InstrId{9};
  Add(lw);
  // The copy shares the buffers of a, so in_h is what tells the two restored records apart.
  ConvertType b = a;
  b.in_h = 4;
  b.id = InstrId{41};
  Add(b);
  Dump(code_, path_);
  const auto back = Restore(path_);
  const std::vector<InstrId> order(back.program_order.begin(), back.program_order.end());
  // The first record has no id and comes before the LoadWeight with id 9, yet it gets 10. Fresh
  // ids thus depend on the largest id in the whole file, including records that come later, and
  // are handed out in program order: 10, then 11.
  EXPECT_EQ(order, (std::vector<InstrId>{InstrId{10}, InstrId{9}, InstrId{11}}));
  EXPECT_EQ(std::get<ConvertType>(back.instructions.at(InstrId{10}).first).in_h, 3);
  EXPECT_EQ(std::get<ConvertType>(back.instructions.at(InstrId{11}).first).in_h, 4);
  EXPECT_EQ(back.id_gen->instr_counter, 11);
  EXPECT_EQ(back.id_gen->data_counter, 2);
  EXPECT_EQ(back.id_gen->weight_counter, 3);
}

TEST_F(InstructionStreamTest, EmptyProgram) {
  Dump(code_, path_);
  // An empty program is still one byte long: the record count 0. A file of no bytes is an error
  // instead, as DamagedFilesAreRefused checks.
  EXPECT_EQ(Bytes(), std::vector<uint8_t>{0});
  const auto back = Restore(path_);
  EXPECT_TRUE(back.program_order.empty());
  EXPECT_TRUE(back.instructions.empty());
  EXPECT_EQ(back.id_gen->instr_counter, 0);
  // With no buffers the largest id counts as 0, so the buffer counters start at 1, while the
  // instruction counter holds the largest id itself and stays 0.
  EXPECT_EQ(back.id_gen->data_counter, 1);
  EXPECT_EQ(back.id_gen->weight_counter, 1);
  EXPECT_EQ(back.id_gen->acc_counter, 1);
  EXPECT_EQ(back.id_gen->spill_counter, 1);
}

TEST_F(InstructionStreamTest, DamagedFilesAreRefused) {
  BuildKeptProgram();
  Dump(code_, path_);
  const std::vector<uint8_t> good = Bytes();

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"truncated", {good.begin(), good.begin() + good.size() / 2}});
  cases.push_back({"last byte missing", {good.begin(), good.end() - 1}});
  std::vector<uint8_t> more = good;
  // The ten records of BuildKeptProgram make the first byte 10, so patching that one byte is
  // enough to change the count.
  more[0] = 11;  // one record more than present
  cases.push_back({"count too large", more});
  std::vector<uint8_t> trailing = good;
  // All the records before this byte are intact, so Restore must also check that the file ends
  // after the last one.
  trailing.push_back(0);
  cases.push_back({"trailing bytes", trailing});
  const std::string text = "arch: \"AXOM180R0002\"\n";
  // Read as a stream, the first character 'a' is a count of 97, and the 'r' after it is not the
  // variant prefix 0xb8.
  cases.push_back({"foreign", {text.begin(), text.end()}});
  // One record whose variant index names no alternative.
  cases.push_back({"unknown kind", {1, 0xb8, 25, 0xb9, 0}});
  // A LoadWeight record with another member count.
  cases.push_back({"member count", {1, 0xb8, 0, 0xb9, 4, 0xb9, 1, 1, 0, 0, 0}});
  for (const Case& c : cases) {
    Write(c.bytes);
    const std::string error = RestoreError();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // the rest of the message may differ by case.
    EXPECT_EQ(error.rfind("Error: Deserialization: ", 0), 0u) << c.what << ": " << error;
  }
  // 25 is one past the last alternative, 24. This pins the full message, where the loop above
  // checks just its prefix.
  Write({1, 0xb8, 25, 0xb9, 0});
  EXPECT_EQ(RestoreError(), "Error: Deserialization: Unexpected Variant Type");
}

// A file that ends before its last record reads as a stream that ended early.
TEST_F(InstructionStreamTest, FileThatEndsEarlyIsAStreamError) {
  BuildKeptProgram();
  Dump(code_, path_);
  const std::vector<uint8_t> good = Bytes();
  std::vector<uint8_t> more = good;
  more[0] = 11;  // one record more than present
  // With the raised count the ten records read well and the input runs out at the eleventh, so
  // that file ends in the same error as the ones that are cut.
  const std::vector<std::vector<uint8_t>> short_files = {
      {}, {good.begin(), good.begin() + good.size() / 2}, {good.begin(), good.end() - 1}, more};
  for (const std::vector<uint8_t>& bytes : short_files) {
    Write(bytes);
    EXPECT_EQ(RestoreError(), "Error: Deserialization: Stream Error") << bytes.size() << " bytes";
  }
}

TEST_F(InstructionStreamTest, DuplicateIdsAndBadEnumsAreRefused) {
  LoadWeight lw;
  lw.id = InstrId{3};
  Add(lw);
  Dump(code_, path_);
  std::vector<uint8_t> one = Bytes();
  std::vector<uint8_t> two = one;
  two[0] = 2;
  // Skips the count byte of the first image and appends its record again, so the file holds the
  // same LoadWeight with id 3 twice under a count of 2.
  two.insert(two.end(), one.begin() + 1, one.end());
  Write(two);
  EXPECT_EQ(RestoreError(), "Error: Deserialization: duplicate instruction id 0.3");

  CodeEmitter<InstructionVariant> bad(0);
  Convolution c;
  // 9 names no pack mode. Dump writes it without complaint, so the refusal has to come from
  // Restore.
  c.pack_mode = static_cast<WeightPackMode>(9);
  c.id = InstrId{1};
  bad.insertAt(c, bad.program_order.end());
  Dump(bad, path_);
  EXPECT_EQ(RestoreError(), "Error: Deserialization: invalid pack_mode 9");
}

TEST_F(InstructionStreamTest, IdsThatLeaveNoRoomForTheGeneratorAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  DummyLoad<WBuf> load;
  load.id = InstrId{1};
  // The buffer counter is the largest id plus one, which doesn't exist in int64_t for this id.
  load.dest = WBuf{kMax};
  Add(load);
  Dump(code_, path_);
  EXPECT_EQ(RestoreError(), "Error: Deserialization: buffer id " + std::to_string(kMax) +
                                " leaves no room for new buffers");

  // The largest id itself is refused: a record without an id would need the one after it.
  code_ = CodeEmitter<InstructionVariant>(0);
  LoadWeight last;
  last.id = InstrId{kMax};
  Add(last);
  ConvertType unnumbered;
  unnumbered.id = InstrId{1};  // not kept by the file
  Add(unnumbered);
  Dump(code_, path_);
  EXPECT_EQ(RestoreError(), "Error: Deserialization: instruction id " + to_string(InstrId{kMax}) +
                                " leaves no room for new ids");

  // One below the largest still leaves room for the generator's next id.
  code_ = CodeEmitter<InstructionVariant>(0);
  last.id = InstrId{kMax - 1};
  Add(last);
  Dump(code_, path_);
  // The instruction counter equals the largest id, so the next id would be kMax, which still fits.
  EXPECT_EQ(Restore(path_).id_gen->instr_counter, kMax - 1);
}

TEST(IdGen, CounterAtTheLargestIdIsFatal) {
  IdGen gen;
  // The next id would lie beyond int64_t, and signed overflow is undefined, so the generator has
  // to stop before adding. Instruction and accumulator ids have separate counters, hence the two
  // checks.
  gen.instr_counter = std::numeric_limits<int64_t>::max();
  EXPECT_CHECK_FAILURE(gen.NewInstrId(), "id counter exhausted");
  gen.acc_counter = std::numeric_limits<int64_t>::max();
  EXPECT_CHECK_FAILURE(gen.NewBuffer<buffer::ACC>(), "id counter exhausted");
}

TEST_F(InstructionStreamTest, MissingFileIsAnError) {
  const std::string missing = (dir_ / "absent.nv_vir").string();
  try {
    Restore(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // Only the start is compared because the path follows in the message; the next check looks for
    // it.
    EXPECT_EQ(what.rfind("Error: Deserialization: Stream Error", 0), 0u) << what;
    EXPECT_NE(what.find(missing), std::string::npos);
  }
}

TEST_F(InstructionStreamTest, UnwritablePathIsAnError) {
  // Opening a file for writing doesn't create its parent directory, so Dump can't open this path.
  const std::string path = (dir_ / "no_such_dir" / "x.nv_vir").string();
  try {
    Dump(code_, path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  EXPECT_THROW(Dump(code_, dir_.string()), std::runtime_error);  // a directory
}

TEST_F(InstructionStreamTest, DumpOfBrokenProgramThrows) {
  // The order now names an id that has no entry in instructions. The failed lookup raises
  // out_of_range, which is a logic_error, so a handler for runtime_error like those above would
  // not catch it.
  code_.program_order.push_back(InstrId{1});
  EXPECT_THROW(Dump(code_, path_), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile::instructions
