// Text form of instructions, on a small fixture program.
#include "virtual/instruction_printer.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nyra::compile::instructions {
namespace {

// Puts an id into subgraph 1 when added once: kSub + 9 prints as "1.9", where a plain 9 prints as
// "0.9".
constexpr int64_t kSub = int64_t{1} << 32;

// Goes through operator<< for the static type of the argument, so wrapping an instruction in a
// variant exercises the variant's printer and passing it bare exercises the instruction's own. A
// fresh stream for each call keeps format flags from leaking between checks.
template <typename T>
std::string Print(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Sets only the tensor id of the location, which the printers show in brackets. Where the bracket
// goes differs by kind: "MatMul[mm](", "ActResidual [res](" and "[cv]ConvertType(" are all
// expected below.
debug::Location Named(const char* name) {
  debug::Location loc;
  loc.tensor.id = name;
  return loc;
}

// These texts share the lead "[batch_index id2] id: ". With batch_index 1 and id 3 it reads "[1
// 0.0] 0.3: ", and with id2 = kSub + 4 and id = kSub + 9 it reads "[0 1.4] 1.9: ".
TEST(InstructionText, LoadsAndStores) {
  LoadWeight lw;
  lw.dest = WBuf{1};
  lw.buff_addr = 64;
  lw.count = 9;
  lw.id = InstrId{2};
  // A separator follows every element of this list, the last one included, so one entry gives
  // "[W0.3, ]" and an empty list gives "[]".
  lw.duplicates = {WBuf{3}};
  EXPECT_EQ(Print(InstructionVariant(lw)),
            "[0 0.0] 0.2: LoadWeight(dest=W0.1, buff_addr=64, count=9, duplicates=[W0.3, ])");
  // These three fields print after the closing parenthesis, and the text above shows that they are
  // left out entirely while they keep their defaults.
  lw.wkm_idx = 2;
  lw.wkm_height = 3;
  lw.wkm_width = 4;
  lw.duplicates.clear();
  EXPECT_EQ(Print(lw),
            "[0 0.0] 0.2: LoadWeight(dest=W0.1, buff_addr=64, count=9, duplicates=[]), wkm_idx=2, "
            "wkm_height=3, wkm_width=4");

  LoadTile lt;
  lt.dest = DBuf{1};
  lt.addr = 100;
  lt.stride = 64;
  lt.h = 8;
  lt.w = 8;
  lt.d = 32;
  // In this kind is_fill prints as the word "true", while ch_half, set next, prints as 1.
  // MatMulLoadTile further down prints its is_fill as a digit, so the form can't be carried over
  // from one kind to another.
  lt.is_fill = true;
  lt.ch_half = true;
  lt.batch_index = 1;
  lt.id = InstrId{3};
  EXPECT_EQ(Print(lt),
            "[1 0.0] 0.3: LoadTile(dest=D0.1, addr=100, stride=64, local_stride=0, "
            "subtile_offset=0, h=8, w=8, d=32, duplicate=0, is_fill=true, ch_half=1, "
            "ch_half_zero=0, fp32_to_bf16=0, duplicates=[])");

  StoreTile st;
  st.databuf = DBuf{4};
  st.bufferAddr = 512;
  st.h = 2;
  st.w = 3;
  st.id = InstrId{kSub + 9};
  // The second id goes into the leading bracket and the instruction's own id follows it, hence "[0
  // 1.4] 1.9". Different low halves, 4 and 9, make an exchange of the two visible.
  st.id2 = InstrId{kSub + 4};
  EXPECT_EQ(Print(st),
            "[0 1.4] 1.9: StoreTile(bufferAddr=512, databuf=D0.4, stride=0, h=2, w=3, "
            "input_stride=0, tile_depth=0, ch_half=0, bf16_to_fp32=0)");
  // The spill mark appears only when the flag is set; the full text above has no is_spill field.
  // The expected tail is 16 characters long, which is where the 16 in the substr call comes from,
  // so both must change together.
  st.is_spill = true;
  EXPECT_EQ(Print(st).substr(Print(st).size() - 16), ", is_spill=true)");

  FillTile ft;
  ft.dest = DBuf{2};
  ft.spill = SBuf{1};
  EXPECT_EQ(Print(ft),
            "[0 0.0] 0.0: FillTile(dest=D0.2, spill=S0.1, h=0, w=0, stride=0, local_stride=0, "
            "offset=0)");
  SpillTile sp;
  // The buffer kind supplies the letter of the printed name: SBuf{1} gives S0.1 and DBuf{2} gives
  // D0.2. The number is split into halves like an instruction id.
  sp.dest_buf = SBuf{1};
  sp.databuf = DBuf{2};
  sp.h = 1;
  sp.w = 2;
  EXPECT_EQ(Print(sp), "[0 0.0] 0.0: SpillTile(dest_buf=S0.1, databuf=D0.2, h=1, w=2)");
}

TEST(InstructionText, Convolutions) {
  Convolution c;
  c.dest = ABuf{5};
  c.dbuf = DBuf{1};
  c.wbuf = WBuf{1};
  c.toh = c.tow = 4;
  c.tih = c.tiw = 6;
  c.tpad = c.lpad = 1;
  c.kh = c.kw = 3;
  c.ys = c.xs = 1;
  c.dil_h = c.dil_w = 1;
  c.id = InstrId{4};
  // The part of the text that stays the same for all four convolution checks. It ends just before
  // bf16_on, so a field printed earlier than that must not be changed on c after this point, or
  // the later comparisons fail.
  const std::string common =
      "[0 0.0] 0.4: Conv(dest=A0.5, acc=A0.0, dbuf=D0.1, wbuf=W0.1, toh=4, tow=4, tih=6, "
      "tiw=6, tpad=1, lpad=1, kh=3, kw=3, ys=1, xs=1, acc=0, dil_h=1, dil_w=1, inStride=0, "
      "isub_off=0, is_small=0, is_transposed=0, ";
  // With defaults, the packing fields, the interconnect and the reduction position are absent. The
  // scheduling fields stand outside the parenthesis, and their orders and counts start at -1,
  // which keeps unset apart from a real 0.
  EXPECT_EQ(Print(c), common +
                          "bf16_on=0), wait_for_idle=0, lock_group=-1, w_ord=-1, d_ord=-1, "
                          "w_cnt=-1, d_cnt=-1");
  c.bf16_on = true;
  c.pack_mode = WeightPackMode::Mask;
  c.pack_aligned = true;
  // Held as a character, so the text shows the letter A and not its code 65.
  c.pack_block_info = 'A';
  c.interconnect = InterconnectType::WideInput;
  struct Case {
    bool prev, next;
    const char* pos;
  };
  // The position is derived from the two neighbour flags: only a next one means First, both mean
  // Middle, only a previous one means Last. The default text above, with no interconnect chosen,
  // names no position.
  for (const Case& k : {Case{false, true, "ReductPosFirst"}, Case{true, true, "ReductPosMiddle"},
                        Case{true, false, "ReductPosLast"}}) {
    // Both flags are assigned in every round because c is reused; otherwise the value from the
    // previous case would remain and select another position.
    c.reduct_prev = k.prev;
    c.reduct_next = k.next;
    EXPECT_EQ(Print(c), common +
                            "bf16_on=1, pack_mode=Mask, pack_aligned=1, pack_block_info=A, "
                            "WideInput, " +
                            k.pos +
                            "), wait_for_idle=0, lock_group=-1, w_ord=-1, d_ord=-1, w_cnt=-1, "
                            "d_cnt=-1");
  }

  // Depthwise convolution has its own field list: it ends in is_fast, which prints 1 here without
  // being set, and it has neither the scheduling fields nor the small and transposed flags of
  // Conv.
  DWConvolution dw;
  dw.dest = ABuf{2};
  dw.reduct_next = true;  // never printed
  EXPECT_EQ(Print(dw),
            "[0 0.0] 0.0: DepthWiseConv(dest=A0.2, acc=A0.0, dbuf=D0.0, wbuf=W0.0, toh=0, tow=0, "
            "tih=0, tiw=0, tpad=0, lpad=0, kh=0, kw=0, ys=0, xs=0, acc=0, dil_h=0, dil_w=0, "
            "inStride=0, isub_off=0, bf16_on=0, is_fast=1)");

  MatMul mm;
  // Buffer ids carry the subgraph in their upper half as instruction ids do, so kSub + 1 prints as
  // A1.1 for the result and as D1.1 and W1.1 for the two inputs.
  mm.dest = ABuf{kSub + 1};
  mm.ibuf = DBuf{kSub + 1};
  mm.wbuf = WBuf{kSub + 1};
  mm.batch = 2;
  mm.ow = 64;
  mm.oh = 8;
  mm.iw = 32;
  mm.ih = 8;
  mm.input_stride = 1;
  mm.weight_stride = 2;
  mm.bf16on = true;
  mm.w_batch = 1;
  mm.batch_index = 2;
  mm.id = InstrId{kSub + 6};
  mm.id2 = InstrId{kSub + 5};
  // The name follows the kind without a space, "MatMul[mm](". Unlike Conv, this kind prints its
  // scheduling fields, wait_for_idle to d_cnt, inside the parenthesis.
  mm.loc = Named("mm");
  EXPECT_EQ(Print(mm),
            "[2 1.5] 1.6: MatMul[mm](dest=A1.1, acc=A0.0, ibuf=D1.1, wbuf=W1.1, ob=2, ow=64, "
            "oh=8, iw=32, ih=8, input_stride=1, weight_stride=2, accumulate=0, bf16on=1, "
            "w_batch=1, batch=2, tile_off_in=0, tile_off_w=0, wait_for_idle=0, lock_group=-1, "
            "w_ord=-1, d_ord=-1, w_cnt=-1, d_cnt=-1)");
}

TEST(InstructionText, Activations) {
  // The implementation record is left at its default here. Its text includes i2zp and req2_off,
  // two fields that are missing from the Orvik1 record checked next.
  ActResidual r;
  r.dest = DBuf{7};
  r.i0_buf = ABuf{5};
  r.i1_buf = DBuf{2};
  r.param_buf = WBuf{2};
  r.i0h = r.i0w = 4;
  r.out_stride = 16;
  r.id = InstrId{6};
  r.loc = Named("res");
  EXPECT_EQ(Print(r),
            "[0 0.0] 0.6: ActResidual [res](dest=D0.7, i0_buf=A0.5, i1_buf=D0.2, param_buf=W0.2, "
            "i0h=4, i0w=4, o_off=0, i1h=0, i1w=0, i0zp=0, i1zp=0, i2zp=0, out_stride=16, "
            "osub_off=0, res_in_sub_off=0, b0_off=0, act0_off=0, req0_off=0, req1_off=0, "
            "req2_off=0, leaky_offset=0, duplicates=[])");

  ActResidualNoAcc n;
  // Copies the shared fields from r through the base class, so dest, param_buf, out_stride, id and
  // loc print as before without being set again. It has to precede the assignments below, since a
  // later copy would overwrite whatever they had set in the base part.
  static_cast<ActResidual&>(n) = r;
  n.i0_buf = WBuf{8};
  n.i1_buf = DBuf{9};
  // Choosing another record changes which fields are printed, not just their values: the expected
  // text loses i2zp and req2_off although the kind and the buffers keep their labels.
  n.impl = ActResidual::ActResidualOrvik1Impl{};
  n.duplicates = {WBuf{3}};
  EXPECT_EQ(Print(InstructionVariant(n)),
            "[0 0.0] 0.6: ActResidualNoAcc [res](dest=D0.7, i0_buf=W0.8, i1_buf=D0.9, "
            "param_buf=W0.2, i0h=4, i0w=4, o_off=0, i1h=0, i1w=0, i0zp=0, i1zp=0, out_stride=16, "
            "osub_off=0, res_in_sub_off=0, b0_off=0, act0_off=0, req0_off=0, req1_off=0, "
            "leaky_offset=0, duplicates=[W0.3, ])");

  // One instruction is printed twice with different records. The record decides even the label of
  // the shared input: input_buf=A0.2 with the bf16 record, but i0_buf=A0.2 followed by i0H and i0W
  // with the integer one.
  ActRegular a;
  a.dest = DBuf{3};
  a.param_buf = WBuf{1};
  a.input_buf = ABuf{2};
  a.height = 2;
  a.width = 3;
  a.out_stride = 4;
  a.id = InstrId{12};
  ActRegular::ActRegularBf16Impl bf;
  bf.act_type = ActApproxBf16Type::HardSigmoid;
  // 65535 has all of the low 16 bits set; the text must show it as that positive number and not as
  // -1.
  bf.lut_scale = 65535;
  bf.lut_zp = 1;
  bf.lut_off = 8;
  bf.int32_to_fp32_en = true;
  a.impl = bf;
  EXPECT_EQ(Print(a),
            "[0 0.0] 0.12: ActRegular(dest=D0.3, param_buf=W0.1, input_buf=A0.2, "
            "act_type=HardSigmoid, lut_scale=65535, lut_zp=1, bias_off=0, lut_off=8, ch_half=0, "
            "ch_dconv=0, int32_to_fp32_en=1, out_stride=4, osub_off=0, height=2, width=3, "
            "duplicates=[])");
  ActRegular::ActRegularImpl i8;
  // A negative offset has to keep its sign in the text, in contrast to the two halves of an id,
  // which print unsigned.
  i8.bias_off = -1;
  i8.activationType = 2;
  // Replaces only the record; dest, id, stride and size stay from the first check. Height 2 and
  // width 3 now appear twice, as i0H and i0W and again as height and width.
  a.impl = i8;
  EXPECT_EQ(Print(a),
            "[0 0.0] 0.12: ActRegular(dest=D0.3, param_buf=W0.1, bias_off=-1, act_off=0, "
            "req0_off=0, req1_off=0, leaky_offset=0, i0_buf=A0.2, i0H=2, i0W=3, "
            "activationType=2, input0_zp=0, output0_zp=0, input1_zp=0, output1_zp=0, "
            "out_stride=4, osub_off=0, height=2, width=3, duplicates=[])");
}

TEST(InstructionText, OtherVirtualKinds) {
  MergeSubTiles m;
  m.dest = DBuf{9};
  // The list may mix buffer kinds, and the letters D and W tell them apart. Its separator is a
  // bare comma, also after the last entry, so it reads "[D0.1,W0.2,]" where a duplicates list
  // would have spaces.
  m.inputs = {DBuf{1}, WBuf{2}};
  m.oH = 3;
  m.oW = 4;
  m.id = InstrId{8};
  EXPECT_EQ(Print(m), "[0 0.0] 0.8: MergeSubTiles(dest=D0.9, inputs=[D0.1,W0.2,], oH=3, oW=4)");

  ConvertType cv;
  cv.dest = WBuf{4};
  cv.ibuf = DBuf{3};
  cv.pbuf = WBuf{2};
  cv.i_stride = 1;
  cv.o_stride = 2;
  cv.in_h = 3;
  cv.in_w = 4;
  // Printed under the shorter label "signed", so searching the text for the member's name does not
  // find it in this kind.
  cv.is_signed = true;
  cv.bf16_to_i8 = true;
  cv.id = InstrId{10};
  // Here the bracketed name comes before the kind, "[cv]ConvertType(", whereas the other named
  // kinds in these tests put it after.
  cv.loc = Named("cv");
  EXPECT_EQ(Print(cv),
            "[0 0.0] 0.10: [cv]ConvertType(dest=W0.4, ibuf=D0.3, pbuf=W0.2, i_stride=1, "
            "o_stride=2, in_h=3, in_w=4, signed=1, ch_half=0, bcast_dmem=0, bf16_to_i8=1)");

  RunMaxPoolBf16 mp;
  mp.dest = DBuf{2};
  mp.dbuf = DBuf{1};
  // The value prints in decimal: 0xff80 is 255 * 256 + 128 = 65408. It is followed by
  // signed_input, which prints as a bare 1 with no label.
  mp.acc = 0xff80;
  mp.signed_input = true;
  EXPECT_EQ(Print(mp),
            "[0 0.0] 0.0: RunMaxPoolBf16(dest=D0.2, dbuf=D0.1, toh=0, tow=0, tih=0, tiw=0, "
            "tpad=0, lpad=0, ph=0, pw=0, ys=0, xs=0, acc=65408, 1, duplicates=[])");

  MatMulLoadTile ml;
  ml.dest = DBuf{1};
  ml.duplicates = {DBuf{2}};
  // The memory type prints by name. The fill flag on the same line is a digit, unlike the word
  // used by LoadTile.
  ml.src_mem_type = ExtMemType::ExtParamBuf;
  EXPECT_EQ(Print(ml),
            "[0 0.0] 0.0: MatMulLoadTile(dest=D0.1, addr=0, th=0, tw=0, in_stride=0, "
            "out_stride=0, subtile_offset=0, y_offset=0, fp32_to_bf16=0, is_fill=0, "
            "src_mem_type=ExtParamBuf, duplicates=[D0.2, ])");

  Bf16MatReduceMax rm;
  rm.dest = DBuf{3};
  rm.ibuf = ABuf{1};
  rm.batch = 2;
  EXPECT_EQ(Print(rm),
            "[0 0.0] 0.0: Bf16MatReduceMax(dest=D0.3, ibuf=A0.1, istride=0, ostride=0, offset=0, "
            "ih=0, iw=0, batch=2)");

  RunReshaper rr;
  rr.dest_buf = DBuf{3};
  rr.input_buf = DBuf{2};
  rr.code_buf = WBuf{1};
  EXPECT_EQ(Print(rr), "[0 0.0] 0.0: RunReshaper(dest_buf=D0.3, input_buf=D0.2, code_buf=W0.1)");

  // The dummy kinds print without the leading bracket and id. The id set below is therefore
  // expected to leave no trace in the text.
  DummyLoad<WBuf> dl;
  dl.dest = WBuf{3};
  dl.id = InstrId{5};
  EXPECT_EQ(Print(InstructionVariant(dl)), "DummyLoad(dest=W0.3)");
  DummyStore<DBuf> ds;
  ds.source = DBuf{3};
  // Set to a buffer other than the source, so that the check shows it stays out of the text: only
  // D0.3 is expected, not D0.4.
  ds.spare = DBuf{4};
  EXPECT_EQ(Print(InstructionVariant(ds)), "DummyStore(source=D0.3)");
}

// Kinds of the lowered set, starting with one printed through LoweredInstructionVariant. The last
// check prints the same pipeline through PrintableInstructionVariant and compares it with the
// direct text, so the two routes must agree to the character.
TEST(InstructionText, IpLevelKinds) {
  RunPipeline p;
  p.dest = DBuf{5};
  p.input0 = ABuf{1};
  // The pattern is printed twice, first as "p#=3" and again as "pattern=3" after the offsets; both
  // places read 3 here.
  p.pattern = 3;
  p.i0H = p.i0W = 2;
  p.dup = {DBuf{6}};
  p.id = InstrId{11};
  EXPECT_EQ(Print(LoweredInstructionVariant(p)),
            "[0 0.0] 0.11: RunPipeline(dest=D0.5, input0=A0.1, input1=D0.0, p#=3, i0H=2, i0W=2, "
            "i1H=0, i1W=0, out_stride=0, osub_off=0, res_in_sub_off=0, pattern=3, dup=[D0.6, ])");

  RequantizeSetup rq;
  rq.buf = WBuf{1};
  // Filled by position, so the values follow the order in which the record declares its members: 2
  // is branch, 1 enable, 3 and 4 the two zero points, 5 the offset. Five different values make a
  // swapped pair of fields show up.
  rq.params = RequantizeSetup::RequantizeSetupOrvik1Impl{2, 1, 3, 4, 5};
  EXPECT_EQ(Print(rq),
            "[0 0.0] 0.0: RequantizeSetup(buf=W0.1, branch=2, enable=1, inZp=3, outZp=4, off=5)");
  ActivationSetup as;
  as.buf = WBuf{1};
  as.params = ActivationSetup::ActivationSetupImpl{6, 7};
  EXPECT_EQ(Print(as), "[0 0.0] 0.0: ActivationSetup(buf=W0.1, type=6, off=7)");
  ApproximationSetup ap;
  ap.buf = WBuf{1};
  // This offset prints as a bare 12 right after the buffer. The labelled approx_offset in the same
  // text is another field and stays 0.
  ap.offset = 12;
  ap.enable = ActApproxBf16Type::GELU;
  EXPECT_EQ(Print(ap),
            "[0 0.0] 0.0: ApproximationSetup(buf=W0.1, 12, enable=GELU, offset_enable=0, "
            "approx_offset=0, lut_scale=0, lut_zp=0)");
  RunScale rs;
  rs.dest = DBuf{2};
  rs.input = DBuf{1};
  // The flag has no label in the text; it is the lone 1 between oW and the duplicates list.
  rs.is_bf16 = true;
  EXPECT_EQ(Print(rs),
            "[0 0.0] 0.0: RunScale(dest=D0.2, input=D0.1, in_stride=0, oH=0, oW=0, 1, "
            "duplicates=[])");
  ConversionSetup cs;
  cs.param = WBuf{2};
  EXPECT_EQ(Print(cs), "[0 0.0] 0.0: ConversionSetup(param=W0.2, ch_half=0)");
  RunConversion rc;
  // Only the destination is set. The untouched buffers still print a letter and a zero id,
  // input_buf as D0.0 and param_buf as W0.0, because a default buffer has a kind too.
  rc.dest_buf = WBuf{3};
  EXPECT_EQ(Print(rc),
            "[0 0.0] 0.0: RunConversion(dest_buf=W0.3, input_buf=D0.0, param_buf=W0.0, "
            "ostride=0, iheight=0, iwidth=0, is_signed=0, ch_half=0, bcast_dmem=0, "
            "bf16_to_int8=0)");
  // The printable variant holds the kinds of both sets.
  EXPECT_EQ(Print(PrintableInstructionVariant(p)), Print(p));
}

// One row per kind or implementation record not printed above: the instruction's text and
// the text expected.
struct TextCase {
  // Becomes part of the test's name through the generator below, and GoogleTest requires such
  // names to be unique, not empty and free of spaces or punctuation. It need not equal the kind in
  // the text: MatMulStoreTile prints as MMStoreTile.
  const char* name;
  // Owns the finished text, so a row does not have to carry an instruction type and one table can
  // hold all kinds.
  std::string printed;
  const char* expected;
};

// Prints every instruction while the table is being built, which happens when the parameterised
// tests are registered, before any of them runs. The tests themselves then only compare strings.
std::vector<TextCase> TextCases() {
  using ActRegularMatMulImpl = ActRegular::ActRegularMatMulImpl;
  using ActRegularOrvik1Impl = ActRegular::ActRegularOrvik1Impl;
  using ActResidualBf16Impl = ActResidual::ActResidualBf16Impl;
  using ActResidualMatMulImpl = ActResidual::ActResidualMatMulImpl;
  // Designated initialisers must follow the order in which the members are declared, which is why
  // id stands before out_stride. Moving a member in the struct breaks the build here; members not
  // named keep their defaults.
  const ActRegular act{.dest = DBuf{3},
                       .param_buf = WBuf{1},
                       .input_buf = ABuf{2},
                       .height = 2,
                       .width = 3,
                       .id = InstrId{12},
                       .out_stride = 4};
  // The offset 9 is there to trace osub_off, which prints under different labels: the bf16 row
  // expects it as o_off and as out_subtile_off, the matmul row as o_off alone.
  const ActResidual res{.dest = DBuf{7},
                        .param_buf = WBuf{2},
                        .i0_buf = ABuf{5},
                        .i1_buf = DBuf{2},
                        .i0h = 4,
                        .i0w = 4,
                        .loc = Named("res"),
                        .id = InstrId{6},
                        .out_stride = 16,
                        .osub_off = 9};
  // Takes the instruction by value, so each row gets its own copy with another record and the
  // constant act and res stay usable for the next row.
  auto with = [](auto instr, auto impl) {
    instr.impl = impl;
    return instr;
  };
  std::vector<TextCase> cases;
  // Vector members that follow the debug location are set apart: GCC 12 takes the clean-up of
  // such an initialiser for a read of the location's uninitialised map.
  Upsampling up{.dest = DBuf{1},
                .param_buf = WBuf{2},
                .in_buf = DBuf{3},
                .oH = 4,
                .oW = 5,
                .up_aux0 = 50,
                .in_stride = 7,
                .dim_start_h = 3,
                .dim_start_w = 6,
                .dim_off_h = 1,
                .dim_off_w = 2,
                .id = InstrId{8},
                .batch_index = 1};
  // Filled after the initialiser, for the reason given above.
  up.duplicates = {DBuf{9}};
  // The batch index 1 shows up in the leading bracket and not among the fields, and up_aux0 = 50
  // does not appear at all. The dim_off pair is printed before the dim_start pair, the reverse of
  // the initialiser.
  cases.push_back({"Upsampling", Print(up),
                   "[1 0.0] 0.8: Upsampling(dest=D0.1, param_buf=W0.2, in_buf=D0.3, oH=4, oW=5, "
                   "dim_off_h=1, dim_off_w=2, dim_start_h=3, dim_start_w=6, in_stride=7, "
                   "duplicates=[D0.9, ])"});
  // The values 1 to 10 are all different, so two exchanged fields cannot print the same text. The
  // start value -128 keeps its sign here, while the bf16 pooling above prints a positive 65408.
  cases.push_back({"RunMaxPool",
                   Print(RunMaxPool{.dest = DBuf{1},
                                    .dbuf = DBuf{2},
                                    .toh = 1,
                                    .tow = 2,
                                    .tih = 3,
                                    .tiw = 4,
                                    .tpad = 5,
                                    .lpad = 6,
                                    .ph = 7,
                                    .pw = 8,
                                    .ys = 9,
                                    .xs = 10,
                                    .acc = -128,
                                    .signed_input = true}),
                   "[0 0.0] 0.0: RunMaxPool(dest=D0.1, dbuf=D0.2, toh=1, tow=2, tih=3, tiw=4, "
                   "tpad=5, lpad=6, ph=7, pw=8, ys=9, xs=10, acc=-128, 1, duplicates=[])"});
  // Text order is not declaration order: y_offset is declared before subtile_offset, yet the text
  // gives subtile_offset=6 first and y_offset=7 after it.
  cases.push_back({"MatMulLoadWeight",
                   Print(MatMulLoadWeight{.dest = WBuf{4},
                                          .addr = 10,
                                          .th = 2,
                                          .tw = 3,
                                          .input_stride = 4,
                                          .output_stride = 5,
                                          .y_offset = 7,
                                          .subtile_offset = 6,
                                          .fp32_to_bf16 = true,
                                          .src_mem_type = ExtMemType::ExtParamBuf}),
                   "[0 0.0] 0.0: MatMulLoadWeight(dest=W0.4, addr=10, th=2, tw=3, input_stride=4, "
                   "output_stride=5, subtile_offset=6, y_offset=7, fp32_to_bf16=1, is_fill=0, "
                   "src_mem_type=ExtParamBuf, duplicates=[])"});
  // The stride written to, 3, is expected directly after the buffer, and the stride read from, 6,
  // after the size. Different values keep the two from being mistaken for each other.
  cases.push_back({"MatMulStoreTile",
                   Print(MatMulStoreTile{.databuf = DBuf{2},
                                         .bufferAddr = 100,
                                         .h = 4,
                                         .w = 5,
                                         .istride = 6,
                                         .ostride = 3,
                                         .y_offset = 7,
                                         .bf16_to_fp32 = true,
                                         .subtile_offset = 8}),
                   "[0 0.0] 0.0: MMStoreTile(bufferAddr=100, databuf=D0.2, ostride=3, h=4, w=5, "
                   "istride=6, y_offset=7, subtile_offset=8, bf16_to_fp32=1)"});
  // Has the optional spill mark, which the MatMulStoreTile row above lacks because its flag was
  // not set. There is no subtile_offset in this kind.
  cases.push_back({"MatMulStoreWeight",
                   Print(MatMulStoreWeight{.databuf = WBuf{2},
                                           .bufferAddr = 100,
                                           .h = 4,
                                           .w = 5,
                                           .istride = 6,
                                           .ostride = 3,
                                           .y_offset = 7,
                                           .is_spill = true}),
                   "[0 0.0] 0.0: MMStoreWeight(bufferAddr=100, databuf=W0.2, ostride=3, h=4, w=5, "
                   "istride=6, y_offset=7, bf16_to_fp32=0, is_spill=true)"});
  // The buffer leads the text although enable is declared first.
  cases.push_back({"BiasAddSetup", Print(BiasAddSetup{.enable = 1, .buf = WBuf{1}, .off = 2}),
                   "[0 0.0] 0.0: BiasAddSetup(buf=W0.1, enable=1, off=2)"});
  // The four dim fields print as off, sel, size, start, so the values 1 to 4 given in declaration
  // order come out as 4, 1, 3, 2.
  cases.push_back(
      {"ScaleSetup",
       Print(ScaleSetup{
           .buf = WBuf{1}, .dim_sel = 1, .dim_start = 2, .dim_size = 3, .dim_off = 4, .offset = 5}),
       "[0 0.0] 0.0: ScaleSetup(buf=W0.1, dim_off=4, dim_sel=1, dim_size=3, "
       "dim_start=2, offset=5)"});
  cases.push_back(
      {"BiasAddSetupBf16",
       Print(BiasAddSetupBf16{
           .enable = 1, .int32_to_fp32_en = true, .buf = WBuf{1}, .off = 3, .ch_half = true}),
       "[0 0.0] 0.0: BiasAddSetupBf16(buf=W0.1, enable=1, int32_to_fp32_en=1, off=3, "
       "ch_half=1)"});
  // A few of the flags are switched on and the rest stay 0, so a label wired to the wrong flag
  // changes the text. The strides are printed after i0s and i1s, though output_stride is declared
  // before them.
  RunPipelineBf16 pb{.dest = ABuf{1},
                     .input0 = ABuf{2},
                     .input1 = DBuf{3},
                     .i0H = 4,
                     .i0W = 5,
                     .i1W = 6,
                     .output_stride = 9,
                     .i0s = 7,
                     .i1s = 8,
                     .ch_half = true,
                     .mul_enable = true,
                     .datamem_selector = 3,
                     .approximation_enable = true,
                     .residual_offset = 10,
                     .output_sub_tile_offset = 11,
                     .res_input_sub_tile_offset = 12};
  // Set after the initialiser like the duplicates of Upsampling; this member is also a vector.
  pb.dup = {DBuf{13}};
  cases.push_back(
      {"RunPipelineBf16", Print(pb),
       "[0 0.0] 0.0: RunPipelineBf16(dest=A0.1, input0=A0.2, input1=D0.3, i0H=4, i0W=5, i1W=6, "
       "i0s=7, i1s=8, output_stride=9, ch_half=1, ch_sel_dconv=0, mul_enable=1, "
       "broad_cast_acc_mem=0, broad_cast_data_mem=0, exp_enable=0, inverse_mul_enable=0, "
       "sqrt_enable=0, datamem_selector=3, approximation_enable=1, residual_offset=10, "
       "n.output_sub_tile_offset=11, res_input_sub_tile_offset=12, dup=[D0.13, ])"});
  // One flag of each broadcast pair is set, crosswise: i0_bc_r and i1_bc_c. The expected 1, 0, 0,
  // 1 would turn into 0, 1, 1, 0 if rows were swapped with columns or the first input with the
  // second.
  cases.push_back(
      {"MatMulRunPipelineBf16",
       Print(MatMulRunPipelineBf16{.dest = DBuf{1},
                                   .input0 = ABuf{2},
                                   .input1 = DBuf{3},
                                   .b = 2,
                                   .i0H = 4,
                                   .i0W = 5,
                                   .output_stride = 7,
                                   .i0s = 6,
                                   .exp_enable = true,
                                   .i0_bc_r = true,
                                   .i1_bc_c = true,
                                   .datamem_selector = 1,
                                   .residual_offset = 8,
                                   .output_sub_tile_offset = 9,
                                   .res_input_sub_tile_offset = 10}),
       "[0 0.0] 0.0: MatMulRunPipelineBf16(dest=D0.1, input0=A0.2, input1=D0.3, b=2, i0H=4, "
       "i0W=5, i0s=6, output_stride=7, mul_enable=0, exp_enable=1, inverse_mul_enable=0, "
       "sqrt_enable=0, datamem_selector=1, approximation_enable=0, i0_bc_r=1, i0_bc_c=0, "
       "i1_bc_r=0, i1_bc_c=1, residual_offset=8, n.output_sub_tile_offset=9, "
       "res_input_sub_tile_offset=10, dup=[])"});
  // This record has one input and one output zero point and a single req_off, where the integer
  // record checked earlier prints two of each. The activation type is declared first but printed
  // after the input's size.
  cases.push_back({"ActRegularOrvik1",
                   Print(with(act, ActRegularOrvik1Impl{.activationType = 5,
                                                        .input_zp = 6,
                                                        .output_zp = 7,
                                                        .bias_off = 1,
                                                        .act_off = 2,
                                                        .req_off = 3,
                                                        .leaky_offset = 4})),
                   "[0 0.0] 0.12: ActRegular(dest=D0.3, param_buf=W0.1, bias_off=1, act_off=2, "
                   "req_off=3, leaky_offset=4, i0_buf=A0.2, i0H=2, i0W=3, activationType=5, "
                   "input_zp=6, output_zp=7, out_stride=4, osub_off=0, height=2, width=3, "
                   "duplicates=[])"});
  // The member aux is set to true and has no counterpart in the text. Otherwise the row mixes set
  // and unset flags, exp_en=1 and flip_sign=1 against inverse_en=0 and sqrt_en=0, to tie each
  // label to its own flag.
  cases.push_back({"ActRegularMatMul",
                   Print(with(act, ActRegularMatMulImpl{.aux = true,
                                                        .act_type = ActApproxBf16Type::GELU,
                                                        .lut_scale = 1,
                                                        .lut_zp = 2,
                                                        .lut_off = 3,
                                                        .exp_en = true,
                                                        .flip_sign = true,
                                                        .input_stride = 9,
                                                        .b = 2})),
                   "[0 0.0] 0.12: ActRegular(dest=D0.3, param_buf=W0.1, input_buf=A0.2, b=2, "
                   "act_type=GELU, lut_scale=1, lut_zp=2, lut_off=3, exp_en=1, inverse_en=0, "
                   "sqrt_en=0, flip_sign=1, input_stride=9, int32_to_fp32_en=0, out_stride=4, "
                   "osub_off=0, height=2, width=3, duplicates=[])"});
  // The value 40 in aux1 is not printed. The 9 in o_off and out_subtile_off comes from the
  // instruction itself, while res_in_sub_off=4 comes from the record.
  cases.push_back({"ActResidualBf16",
                   Print(with(res, ActResidualBf16Impl{.i1w = 3,
                                                       .i0s = 1,
                                                       .i1s = 2,
                                                       .aux1 = 40,
                                                       .res_in_sub_off = 4,
                                                       .int32_to_fp32_en = true,
                                                       .act_type = ActApproxBf16Type::ReLU,
                                                       .lut_scale = 5,
                                                       .lut_zp = 6,
                                                       .bias_off = 7,
                                                       .lut_off = 8,
                                                       .ch_half = true})),
                   "[0 0.0] 0.6: ActResidual [res](dest=D0.7, i0_buf=A0.5, i1_buf=D0.2, "
                   "param_buf=W0.2, i0h=4, i0w=4, o_off=9, i0s=1, i1s=2, i1w=3, out_stride=16, "
                   "out_subtile_off=9, res_in_sub_off=4, act_type=ReLU, lut_scale=5, lut_zp=6, "
                   "bias_off=7, lut_off=8, ch_half=1, ch_dconv=0, int32_to_fp32_en=1, "
                   "duplicates=[])"});
  // Only the second of the two sign flags is set, so flip_sign0=0 and flip_sign1=1 tell them
  // apart. The output stride 16 comes from the shared instruction and is printed in the middle of
  // the record's fields.
  cases.push_back({"ActResidualMatMul",
                   Print(with(res, ActResidualMatMulImpl{.act_type = ActApproxBf16Type::Sigmoid,
                                                         .i0s = 1,
                                                         .lut_scale = 3,
                                                         .lut_zp = 4,
                                                         .lut_off = 5,
                                                         .exp_en = true,
                                                         .sqrt_en = true,
                                                         .add_before_act = true,
                                                         .flip_sign1 = true,
                                                         .res_offset = 6,
                                                         .res_input_sub_tile_offset = 7,
                                                         .b = 2,
                                                         .bcast_type = 2})),
                   "[0 0.0] 0.6: ActResidual [res](dest=D0.7, i0_buf=A0.5, i1_buf=D0.2, "
                   "param_buf=W0.2, i0h=4, i0w=4, o_off=9, i0s=1, b=2, out_stride=16, "
                   "act_type=Sigmoid, lut_scale=3, lut_zp=4, lut_off=5, exp_en=1, inverse_en=0, "
                   "sqrt_en=1, flip_sign0=0, flip_sign1=1, add_before_act=1, mul_enable=0, "
                   "bcast_type=2, res_offset=6, res_input_sub_tile_offset=7, int32_to_fp32_en=0, "
                   "duplicates=[])"});
  return cases;
}

// Adds nothing to the base class; the type is needed so that TEST_P has a suite to attach to and
// GetParam returns a row.
class InstructionTextTable : public ::testing::TestWithParam<TextCase> {};

// One side is a std::string, so the comparison is by content and not by pointer. On failure both
// texts are reported in full.
TEST_P(InstructionTextTable, PrintsExactly) { EXPECT_EQ(GetParam().printed, GetParam().expected); }

// Each row turns into a test of its own, so one wrong text does not hide the others, and a new row
// needs no change here.
INSTANTIATE_TEST_SUITE_P(RemainingKindsAndRecords, InstructionTextTable,
                         ::testing::ValuesIn(TextCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstructionText, EnumNames) {
  EXPECT_EQ(Print(InterconnectType::SharedData), "SharedData");
  EXPECT_EQ(Print(static_cast<InterconnectType>(9)), "?? IC type");
  EXPECT_EQ(Print(WeightPackMode::PlaneMask), "PlaneMask");
  EXPECT_EQ(Print(static_cast<WeightPackMode>(7)), "???");
  EXPECT_EQ(Print(ExtMemType::ExtDataBuf), "ExtDataBuf");
  EXPECT_EQ(Print(static_cast<ExtMemType>(2)), "???");
  // bf16 activations print as the IR prints them, values outside the list included.
  ApproximationSetup ap;
  // For a value without a name the number is kept in the text, unlike the fixed fallbacks above.
  // The search includes the comma and space on both sides, so it matches the whole enable field
  // and cannot hit offset_enable.
  ap.enable = static_cast<ActApproxBf16Type>(12);
  EXPECT_NE(Print(ap).find(", enable=ActApproxBf16Type(12), "), std::string::npos) << Print(ap);
  ap.enable = ActApproxBf16Type::SiLU;
  EXPECT_NE(Print(ap).find(", enable=SiLU, "), std::string::npos) << Print(ap);
}

}  // namespace
}  // namespace nyra::compile::instructions
