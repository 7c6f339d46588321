// Bit layouts of the Act-unit instructions on the preset AXOM180R0003 (30 flags per Act unit,
// access lists of 8 slots of 17 bits): field positions and widths of all sixteen kinds, the
// sizes and flag columns of the layout tables, golden words of the smallest and largest
// records, round trips, the access-list cases and the members that are not encoded.
#include "axo/axo_orvik2c/ip-api/src/encoding/act_unit_formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/encoder.h"
#include "tests/axo/axo_orvik2c/encoding/field_probe.h"

namespace nyra::axo {
namespace {

using testing::AllFlags;
using testing::FieldProbe;
using testing::Fixed;
using testing::FlagProbe;
using testing::Hex;
using testing::Ones;
using testing::Probe;

// Builds the captureless setter a probe calls with a raw field value; it needs a type alias R in
// scope. The cast lets one macro serve integers, booleans and memory types: a signed 8-bit member
// takes 0xFF as -1, and a bool takes any non-zero value as true.
#define SET(R, m) [](R& r, uint32_t v) { r.m = static_cast<decltype(R::m)>(v); }

Arch Preset(const char* name) { return Arch::FromString(std::string("arch: ") + name).value(); }

// Widths of the preset, written out.
constexpr uint32_t kWeightAddr = 17;
// Same width as a weight address, so entries of either memory share the 17-bit slots of one access
// list.
constexpr uint32_t kDataAddr = 17;
constexpr uint32_t kAccAddr = 11;
constexpr uint32_t kTile = 13;  // tile height and width, pool window, matrix height
// Used for input0_width of MatMulRunPipeline and input_width of RunMaxBf16, where the other kinds
// have a kTile field.
constexpr uint32_t kMatrixWidth = 19;
constexpr uint32_t kDuplicate = 2;
constexpr uint32_t kSlots = 8;
// The field holds the number of entries minus one, so three bits cover 1 to 8 entries: 3 entries
// read back as 2, a full list as 7.
constexpr uint32_t kCountBits = 3;
// Width of decs and of incs alike; together they close every layout with 60 bits.
constexpr uint32_t kFlags = 30;

// A full word of ones, to keep the golden words readable.
constexpr uint32_t kF = 0xFFFFFFFF;

// Pads the given words with zeros to 16, the 512 bits at which every Act instruction is emitted. A
// head longer than count would be cut by the resize.
std::vector<uint32_t> Words(std::initializer_list<uint32_t> head, std::size_t count = 16) {
  std::vector<uint32_t> w(head);
  w.resize(count, 0);
  return w;
}

// Draws 1 to max_entries addresses, never an empty list; duplicates may occur. The encoder writes
// each memory's addresses in ascending order, so the draw is sorted to let a list come back from a
// round trip in the order it went in.
AddressList RandomSorted(std::mt19937& g, uint32_t max_entries) {
  AddressList list(1 + g() % max_entries);
  for (uint32_t& a : list) a = g() & Ones(kDataAddr);
  std::sort(list.begin(), list.end());
  return list;
}

template <typename R>
auto& Outputs(R& r) {
  // DataMemToWeightMem calls its output list dest_addr; this accessor lets the generic probes and
  // record builders below treat it like the other kinds.
  if constexpr (std::is_same_v<R, DataMemToWeightMem>) {
    return r.dest_addr;
  } else {
    return r.output_addr;
  }
}

template <typename R>
constexpr bool kSingleInput =
    std::is_same_v<R, RunScale> || std::is_same_v<R, RunMaxPool> ||
    std::is_same_v<R, RunMaxPoolBf16> || std::is_same_v<R, RunConversion> ||
    std::is_same_v<R, RunMaxBf16> || std::is_same_v<R, DataMemToWeightMem>;
template <typename R>
constexpr bool kPipeline = std::is_same_v<R, RunPipeline> || std::is_same_v<R, RunPipelineBf16>;

// The access list's three kinds of rows. Its count and index fields follow from the list, so
// their probes only draw random lists (the count probe, which comes after the pattern selector
// the list depends on); the slot probe fills every slot, outputs and listed inputs alike.
template <typename R>
FieldProbe<R> AccessCount() {
  // Each branch caps the outputs so that outputs plus listed inputs never exceed the 8 slots. A
  // kind with a single input always lists it, so at most 7 outputs are drawn.
  return Fixed<R>("access_list_count", kCountBits, [](R& r, std::mt19937& g) {
    if constexpr (kSingleInput<R>) {
      Outputs(r) = RandomSorted(g, kSlots - 1);
      r.input_addr = g() & Ones(kDataAddr);
    } else if constexpr (kPipeline<R>) {
      r.output_addr = RandomSorted(g, kSlots - 1);
      // The second input is listed only from pattern 4 upwards. Below that its address does not
      // reach the words, so it is set to 0, a value that a round trip can give back. This reads
      // pattern_selector, which must therefore have been drawn already.
      r.input1_addr = r.pattern_selector >= 4 ? g() & Ones(kDataAddr) : 0;
    } else {
      // Two slots stay free here, one for the second input and one for the weight address that the
      // later w_mem_en probe may add: 6 + 1 + 1 = 8.
      r.output_addr = RandomSorted(g, kSlots - 2);
      r.input1_addr = r.pattern_selector >= 4 ? g() & Ones(kDataAddr) : 0;
    }
  });
}
template <typename R>
FieldProbe<R> AccessSlots() {
  // One probe covers all 8 slots as a repeated field. The same value goes to every address, so
  // sorting and grouping cannot move anything and the expected bits do not depend on the order.
  return {"access_list", kDataAddr, kSlots,
          [](R& r, uint32_t v) {
            if constexpr (kSingleInput<R>) {
              // Seven outputs and the input make the full 8 entries.
              Outputs(r) = AddressList(kSlots - 1, v);
              r.input_addr = v;
            } else {
              // All 8 slots are outputs, which fits only while no further address is listed, as
              // with pattern 0 from Base. At pattern 4 or above input1_addr would be a ninth
              // entry.
              r.output_addr = AddressList(kSlots, v);
              r.input1_addr = v;
            }
          },
          nullptr};
}
template <typename R>
FieldProbe<R> AccessIndex(std::string_view name) {
  // Three bits are enough to name one of the slots 0 to 7. There is no setter, as the value is the
  // position the input gets in the list.
  return Fixed<R>(name, kCountBits);
}
template <typename R>
FieldProbe<R> Opcode() {
  // The low four bits of every record. They show as the last hex digit of the golden words, such
  // as 0x5 in RunScale's 0x15.
  return Fixed<R>("opcode", 4);
}
template <typename R>
std::vector<FieldProbe<R>> WithFlags(std::vector<FieldProbe<R>> probes, const FlagOrder& order) {
  // The flags must be the last two probes, decs before incs: ExpectKind takes the last two fields
  // of a layout for them.
  probes.push_back(FlagProbe<R>("decs", order.decs, &R::decs));
  probes.push_back(FlagProbe<R>("incs", order.incs, &R::incs));
  return probes;
}

// --- probes of every kind ----------------------------------------------------------------

std::vector<FieldProbe<BiasAddSetup>> Probes(const BiasAddSetup&, const FlagOrder& o) {
  using R = BiasAddSetup;
  // The probes of each kind stand in bit order, so the first flag bit is the sum of the widths
  // before it. Here that is 4 + 1 + 17 = 22, the decs_start given in the layout test.
  return WithFlags<R>({Opcode<R>(), Probe<R>("enable_flag", 1, SET(R, enable_flag)),
                       Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr))},
                      o);
}
std::vector<FieldProbe<ActivationSetup>> Probes(const ActivationSetup&, const FlagOrder& o) {
  using R = ActivationSetup;
  // 4 + 17 + 4 = 25 bits come before the flags.
  return WithFlags<R>({Opcode<R>(), Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr)),
                       Probe<R>("activation_type", 4, SET(R, activation_type))},
                      o);
}
std::vector<FieldProbe<RequantizeSetup>> Probes(const RequantizeSetup&, const FlagOrder& o) {
  using R = RequantizeSetup;
  // 4 + 2 + 17 puts input_zero_point at bit 23 and output_zero_point at bit 31, the positions read
  // by the negative zero point test; the flags start at 39.
  return WithFlags<R>({Opcode<R>(), Probe<R>("slot_selector", 2, SET(R, slot_selector)),
                       Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr)),
                       Probe<R>("input_zero_point", 8, SET(R, input_zero_point)),
                       Probe<R>("output_zero_point", 8, SET(R, output_zero_point))},
                      o);
}
std::vector<FieldProbe<ScaleSetup>> Probes(const ScaleSetup&, const FlagOrder& o) {
  using R = ScaleSetup;
  // 4 + 17 + 1 + 26 + 13 + 26 + 1 = 88 bits before the flags. The start and the offset are 26 bits
  // wide, twice the 13 bits of the size between them.
  return WithFlags<R>({Opcode<R>(), Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr)),
                       Probe<R>("dimension_selector", 1, SET(R, dimension_selector)),
                       Probe<R>("dimension_start", 26, SET(R, dimension_start)),
                       Probe<R>("dimension_size", kTile, SET(R, dimension_size)),
                       Probe<R>("dimension_offset", 26, SET(R, dimension_offset)),
                       Probe<R>("bfloat", 1, SET(R, bfloat))},
                      o);
}
std::vector<FieldProbe<BiasAddSetupBf16>> Probes(const BiasAddSetupBf16&, const FlagOrder& o) {
  using R = BiasAddSetupBf16;
  // The scale_enable bit sits between enable_flag and the address, so weight_addr starts at bit 6
  // here and at bit 5 in BiasAddSetup.
  return WithFlags<R>({Opcode<R>(), Probe<R>("enable_flag", 1, SET(R, enable_flag)),
                       Probe<R>("scale_enable", 1, SET(R, scale_enable)),
                       Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr)),
                       Probe<R>("ch_half", 1, SET(R, ch_half))},
                      o);
}
std::vector<FieldProbe<ApproxSetupBf16>> Probes(const ApproxSetupBf16&, const FlagOrder& o) {
  using R = ApproxSetupBf16;
  // 4 + 17 + 16 + 16 = 53 bits before the flags; both parameters are set as raw 16-bit patterns.
  return WithFlags<R>({Opcode<R>(), Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr)),
                       Probe<R>("act_scale_inv", 16, SET(R, act_scale_inv)),
                       Probe<R>("act_zero_point", 16, SET(R, act_zero_point))},
                      o);
}
std::vector<FieldProbe<ConversionSetupBf16>> Probes(const ConversionSetupBf16&,
                                                    const FlagOrder& o) {
  using R = ConversionSetupBf16;
  // The flags start at bit 22, as in BiasAddSetup, but the single bit follows the address here
  // instead of preceding it.
  return WithFlags<R>({Opcode<R>(), Probe<R>("weight_addr", kWeightAddr, SET(R, weight_addr)),
                       Probe<R>("ch_half", 1, SET(R, ch_half))},
                      o);
}

// The pattern selector decides the access list, so its probe only draws random values.
template <typename R>
std::vector<FieldProbe<R>> PipelineHead() {
  // The fields both pipeline kinds share, 213 bits in all. The count stands at bit 8, the slots at
  // 11 to 146 and input1_addr_index at 197; the access-list test reads these positions as plain
  // numbers, so a change of order or width here has to be carried over there.
  return {
      Opcode<R>(),
      Fixed<R>("pattern_selector", 4, [](R& r, std::mt19937& g) { r.pattern_selector = g() & 15; }),
      AccessCount<R>(),
      AccessSlots<R>(),
      Probe<R>("output_stride", kTile, SET(R, output_stride)),
      Probe<R>("input0_addr", kAccAddr, SET(R, input0_addr)),
      Probe<R>("input0_height", kTile, SET(R, input0_height)),
      Probe<R>("input0_width", kTile, SET(R, input0_width)),
      AccessIndex<R>("input1_addr_index"),
      Probe<R>("input1_width", kTile, SET(R, input1_width)),
  };
}

std::vector<FieldProbe<RunPipeline>> Probes(const RunPipeline&, const FlagOrder& o) {
  using R = RunPipeline;
  // The three fields added here take 4 bits, so the flags start at 213 + 4 = 217.
  std::vector<FieldProbe<R>> p = PipelineHead<R>();
  p.push_back(Probe<R>("signed_output", 1, SET(R, signed_output)));
  p.push_back(Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)));
  p.push_back(Probe<R>("dup_out", kDuplicate, SET(R, dup_out)));
  return WithFlags<R>(p, o);
}
std::vector<FieldProbe<RunPipelineBf16>> Probes(const RunPipelineBf16&, const FlagOrder& o) {
  using R = RunPipelineBf16;
  std::vector<FieldProbe<R>> p = PipelineHead<R>();
  // Eight single bits, dest_mem_type, dup_out, two sign bits, offset_en, the 16-bit offset and the
  // last bit make 31 bits, which moves the flags to 213 + 31 = 244.
  for (const FieldProbe<R>& q : std::vector<FieldProbe<R>>{
           Probe<R>("mul_used", 1, SET(R, mul_used)),
           Probe<R>("broadcast_acc_mem", 1, SET(R, broadcast_acc_mem)),
           Probe<R>("broadcast_data_mem", 1, SET(R, broadcast_data_mem)),
           Probe<R>("ch_half", 1, SET(R, ch_half)),
           Probe<R>("ch_sel_dconv", 1, SET(R, ch_sel_dconv)),
           Probe<R>("exp_en", 1, SET(R, exp_en)),
           Probe<R>("sqrt_en", 1, SET(R, sqrt_en)),
           Probe<R>("inverse_en", 1, SET(R, inverse_en)),
           Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)),
           Probe<R>("dup_out", kDuplicate, SET(R, dup_out)),
           Probe<R>("flip0_sign", 1, SET(R, flip0_sign)),
           Probe<R>("flip1_sign", 1, SET(R, flip1_sign)),
           Probe<R>("offset_en", 1, SET(R, offset_en)),
           Probe<R>("offset", 16, SET(R, offset)),
           Probe<R>("saturate_fp32_to_bf16", 1, SET(R, saturate_fp32_to_bf16)),
       }) {
    // Appended in list order, which has to stay the bit order.
    p.push_back(q);
  }
  return WithFlags<R>(p, o);
}
std::vector<FieldProbe<MatMulRunPipeline>> Probes(const MatMulRunPipeline&, const FlagOrder& o) {
  using R = MatMulRunPipeline;
  // Unlike in the two other pipelines, both index fields follow the slots directly, at bits 147
  // and 150, and input0_width has 19 bits. The number in reserved_22 is the field's position
  // counted from 0; it lies at bit 233, just before dest_mem_type at 234.
  return WithFlags<R>(
      {
          Opcode<R>(),
          Fixed<R>("pattern_selector", 4,
                   [](R& r, std::mt19937& g) { r.pattern_selector = g() & 15; }),
          AccessCount<R>(),
          AccessSlots<R>(),
          AccessIndex<R>("input1_addr_index"),
          AccessIndex<R>("weight_addr_index"),
          Probe<R>("output_stride", kTile, SET(R, output_stride)),
          Probe<R>("input0_addr", kAccAddr, SET(R, input0_addr)),
          Probe<R>("input0_height", kTile, SET(R, input0_height)),
          Probe<R>("input0_width", kMatrixWidth, SET(R, input0_width)),
          Probe<R>("i0_stride", kTile, SET(R, i0_stride)),
          // Listing the weight address changes the list: random draws only.
          Fixed<R>("w_mem_en", 1,
                   [](R& r, std::mt19937& g) {
                     // The enable bit and the address are drawn together: without the bit the
                     // address is not listed, so only 0 can survive a round trip.
                     r.w_mem_en = (g() & 1) != 0;
                     r.weight_addr = r.w_mem_en ? g() & Ones(kDataAddr) : 0;
                   }),
          Probe<R>("mul_enable", 1, SET(R, mul_enable)),
          Probe<R>("i0_bcast_c", 1, SET(R, i0_bcast_c)),
          Probe<R>("i0_bcast_r", 1, SET(R, i0_bcast_r)),
          Probe<R>("i1_bcast_c", 1, SET(R, i1_bcast_c)),
          Probe<R>("i1_bcast_r", 1, SET(R, i1_bcast_r)),
          Probe<R>("flip0_s", 1, SET(R, flip0_s)),
          Probe<R>("flip1_s", 1, SET(R, flip1_s)),
          Probe<R>("exp_en", 1, SET(R, exp_en)),
          Probe<R>("sqrt_en", 1, SET(R, sqrt_en)),
          Probe<R>("inverse_en", 1, SET(R, inverse_en)),
          Fixed<R>("reserved_22", 1),
          Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)),
          Probe<R>("dup_out", 2, SET(R, dup_out)),
          Probe<R>("batch", kTile, SET(R, batch)),
          Probe<R>("offset_en", 1, SET(R, offset_en)),
          Probe<R>("offset", 16, SET(R, offset)),
          Probe<R>("saturate_fp32_to_bf16", 1, SET(R, saturate_fp32_to_bf16)),
      },
      o);
}
std::vector<FieldProbe<RunScale>> Probes(const RunScale&, const FlagOrder& o) {
  using R = RunScale;
  // 4 + 3 + 8 * 17 = 143 bits precede output_height, which puts input_addr_index at 169 and
  // dest_mem_type at 187, the two positions other tests read.
  return WithFlags<R>(
      {Opcode<R>(), AccessCount<R>(), AccessSlots<R>(),
       Probe<R>("output_height", kTile, SET(R, output_height)),
       Probe<R>("output_width", kTile, SET(R, output_width)), AccessIndex<R>("input_addr_index"),
       Probe<R>("input_stride", kTile, SET(R, input_stride)),
       Probe<R>("signed_input", 1, SET(R, signed_input)),
       Probe<R>("bf16_enable", 1, SET(R, bf16_enable)),
       Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)),
       Probe<R>("dup_out", kDuplicate, SET(R, dup_out))},
      o);
}
template <typename R>
std::vector<FieldProbe<R>> PoolingHead() {
  // The 289 bits both pooling kinds begin with. Ten of the kTile fields have equal width, so
  // swapping two of them would leave the record's size unchanged; only their positions tell them
  // apart, as with y_stride at 263 and x_stride at 276.
  return {Opcode<R>(),
          AccessCount<R>(),
          AccessSlots<R>(),
          Probe<R>("output_height", kTile, SET(R, output_height)),
          Probe<R>("output_width", kTile, SET(R, output_width)),
          AccessIndex<R>("input_addr_index"),
          Probe<R>("input_height", kTile, SET(R, input_height)),
          Probe<R>("input_width", kTile, SET(R, input_width)),
          Probe<R>("input_stride", kTile, SET(R, input_stride)),
          Probe<R>("top_pad", kTile, SET(R, top_pad)),
          Probe<R>("left_pad", kTile, SET(R, left_pad)),
          Probe<R>("pool_height", kTile, SET(R, pool_height)),
          Probe<R>("pool_width", kTile, SET(R, pool_width)),
          Probe<R>("y_stride", kTile, SET(R, y_stride)),
          Probe<R>("x_stride", kTile, SET(R, x_stride))};
}
std::vector<FieldProbe<RunMaxPool>> Probes(const RunMaxPool&, const FlagOrder& o) {
  using R = RunMaxPool;
  // The 8-bit pad value and signed_input put dest_mem_type at 298, dup_out at 299 and the flags at
  // 301.
  std::vector<FieldProbe<R>> p = PoolingHead<R>();
  p.push_back(Probe<R>("pad_value", 8, SET(R, pad_value)));
  p.push_back(Probe<R>("signed_input", 1, SET(R, signed_input)));
  p.push_back(Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)));
  p.push_back(Probe<R>("dup_out", kDuplicate, SET(R, dup_out)));
  return WithFlags<R>(p, o);
}
std::vector<FieldProbe<RunMaxPoolBf16>> Probes(const RunMaxPoolBf16&, const FlagOrder& o) {
  using R = RunMaxPoolBf16;
  // A 16-bit pad value and no signed_input: 289 + 16 + 1 + 2 = 308 bits before the flags, the
  // longest of all kinds.
  std::vector<FieldProbe<R>> p = PoolingHead<R>();
  p.push_back(Probe<R>("pad_value_bf16", 16, SET(R, pad_value_bf16)));
  p.push_back(Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)));
  p.push_back(Probe<R>("dup_out", kDuplicate, SET(R, dup_out)));
  return WithFlags<R>(p, o);
}
std::vector<FieldProbe<DataMemToWeightMem>> Probes(const DataMemToWeightMem&, const FlagOrder& o) {
  using R = DataMemToWeightMem;
  // Has a memory type for each side, at bits 185 and 186, and both take part in ordering the
  // access list. The input's index comes right after the slots, at 143.
  return WithFlags<R>(
      {Opcode<R>(), AccessCount<R>(), AccessSlots<R>(), AccessIndex<R>("input_addr_index"),
       Probe<R>("tile_height", kTile, SET(R, tile_height)),
       Probe<R>("tile_width", kTile, SET(R, tile_width)),
       Probe<R>("output_stride", kTile, SET(R, output_stride)),
       Probe<R>("source_mem_type", 1, SET(R, source_mem_type)),
       Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)),
       Probe<R>("transpose", 1, SET(R, transpose)),
       Probe<R>("dup_out", kDuplicate, SET(R, dup_out))},
      o);
}
std::vector<FieldProbe<RunConversion>> Probes(const RunConversion&, const FlagOrder& o) {
  using R = RunConversion;
  // The index stands behind the four tile fields, at 143 + 4 * 13 = 195. The member is called
  // signed_ because signed is a C++ keyword; the field name drops the underscore.
  return WithFlags<R>(
      {Opcode<R>(), AccessCount<R>(), AccessSlots<R>(),
       Probe<R>("output_stride", kTile, SET(R, output_stride)),
       Probe<R>("input_height", kTile, SET(R, input_height)),
       Probe<R>("input_width", kTile, SET(R, input_width)),
       Probe<R>("input_stride", kTile, SET(R, input_stride)), AccessIndex<R>("input_addr_index"),
       Probe<R>("signed", 1, SET(R, signed_)), Probe<R>("bf16_to_i8", 1, SET(R, bf16_to_i8)),
       Probe<R>("i8_to_bf16", 1, SET(R, i8_to_bf16)), Probe<R>("bcast_dmem", 1, SET(R, bcast_dmem)),
       Probe<R>("ch_half", 1, SET(R, ch_half)), Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)),
       Probe<R>("dup_out", kDuplicate, SET(R, dup_out))},
      o);
}
std::vector<FieldProbe<RunMaxBf16>> Probes(const RunMaxBf16&, const FlagOrder& o) {
  using R = RunMaxBf16;
  // Two fixed bits, reserved_9, lie at 193 and 194 between dest_mem_type and batch. The record's
  // output_stride and dup_out have no probe, as they are not part of the layout.
  return WithFlags<R>(
      {Opcode<R>(), AccessCount<R>(), AccessSlots<R>(), AccessIndex<R>("input_addr_index"),
       Probe<R>("input_height", kTile, SET(R, input_height)),
       Probe<R>("input_width", kMatrixWidth, SET(R, input_width)),
       Probe<R>("input_stride", kTile, SET(R, input_stride)),
       Probe<R>("src_mem_type", 1, SET(R, src_mem_type)),
       Probe<R>("dest_mem_type", 1, SET(R, dest_mem_type)), Fixed<R>("reserved_9", 2),
       Probe<R>("batch", kTile, SET(R, batch))},
      o);
}

// A record with every flag false and, for the kinds with an access list, a full list of zero
// addresses (pattern 0 for the pipelines, so no second input is listed).
template <typename R>
R Base(const FlagOrder& order) {
  // Starts from the record's default member values; only the flags and the output list are
  // replaced.
  R r;
  r.decs = AllFlags(order.decs, false);
  r.incs = AllFlags(order.incs, false);
  if constexpr (kSingleInput<R>) {
    // Leaves one slot for the input, which these kinds always list.
    Outputs(r) = AddressList(kSlots - 1, 0);
  } else if constexpr (requires { r.output_addr; }) {
    // Chosen by the presence of an output_addr member, so the setup kinds, which have none, pass
    // through with just their flags set.
    r.output_addr = AddressList(kSlots, 0);
  }
  return r;
}

// The smallest record: every member 0, one output address 0.
template <typename R>
R Smallest(const FlagOrder& order) {
  R r = Base<R>(order);
  // Cutting the list to one output brings the count field to its lowest value for the kind: 0 for
  // the pipelines, but 1 for the kinds that also list their input. That is why RunScale's smallest
  // word is 0x15, count 1 above opcode 5, while RunPipeline's is 0x3.
  if constexpr (kSingleInput<R> || requires { r.output_addr; }) Outputs(r) = {0};
  return r;
}

// The largest record: every member at its field's largest value (memory types 1), every slot
// of the access list all ones; the pipelines at pattern 15 with their second input listed,
// MatMulRunPipeline with its weight address listed too. So the outputs form W and a data-memory
// input is the last entry (index 7), a weight-memory input the first (index 0).
template <typename R>
R Largest(const FlagOrder& order) {
  // Maximum works through the probes, but the pattern selector and w_mem_en are fixed probes
  // without a plain setter, so they are raised by hand below. The slot probe has also filled all 8
  // slots with outputs, which must be shortened once further addresses are listed.
  R r = testing::Maximum(Base<R>(order), Probes(R{}, order));
  if constexpr (kPipeline<R>) {
    r.pattern_selector = 15;
    // Seven outputs and the second input fill the list; input1_addr already holds all ones from
    // the slot probe.
    r.output_addr = AddressList(kSlots - 1, Ones(kDataAddr));
  } else if constexpr (std::is_same_v<R, MatMulRunPipeline>) {
    r.pattern_selector = 15;
    r.w_mem_en = true;
    r.weight_addr = Ones(kDataAddr);
    // Six outputs, the weight address and the second input: 6 + 1 + 1 = 8.
    r.output_addr = AddressList(kSlots - 2, Ones(kDataAddr));
  }
  return r;
}

// Per kind: its format name, its size and the first bit of its decs field in the layout
// tables, and its golden words at the smallest and largest values.
struct KindCase {
  std::string_view format;
  uint32_t size;
  // Also fixes the size, since two flag fields of 30 bits follow: BiasAddSetup has 22 + 60 = 82.
  uint32_t decs_start;
  std::vector<uint32_t> smallest;
  std::vector<uint32_t> largest;
};

// Holds one encoder for the preset and one Act unit's encoder. unit_ gives access to single
// records as bits, encoder_ to the padded words and to whole images.
class Orvik2cActFormats : public ::testing::Test {
 protected:
  // Throws std::out_of_range if the encoder has no flag order for the unit.
  const FlagOrder& Order() const { return encoder_.FlagOrders().at(act_); }

  template <typename R>
  void ExpectKind(const KindCase& c) {
    // Every kind goes through the same lines, so the trace is what names the failing kind.
    SCOPED_TRACE(std::string(c.format));
    const FlagOrder& o = Order();
    testing::ExpectFields(unit_, c.format, Base<R>(o), Probes(R{}, o));
    const LayoutInfo info = testing::FindLayout(unit_, c.format);
    EXPECT_EQ(info.size, c.size);
    // Guards the index size() - 2 below against wrapping around. On failure it leaves only this
    // call, and the remaining kinds are still checked.
    ASSERT_GE(info.fields.size(), 2u);
    const Desc& decs = info.fields[info.fields.size() - 2].second;
    const Desc& incs = info.fields.back().second;
    EXPECT_EQ(decs.start, c.decs_start);
    EXPECT_EQ(decs.width, kFlags);
    EXPECT_EQ(incs.start, c.decs_start + kFlags);
    // Nothing may follow incs: the flags end exactly at the record's size.
    EXPECT_EQ(incs.start + incs.width, c.size);

    EXPECT_EQ(Hex(encoder_.EncodeInstruction(act_, Smallest<R>(o))), Hex(c.smallest));
    EXPECT_EQ(Hex(encoder_.EncodeInstruction(act_, Largest<R>(o))), Hex(c.largest));
    testing::ExpectRoundTrips<IpInstructionVariant>(unit_, Base<R>(o), Probes(R{}, o), c.size);
    // Whole records back from their golden words as well.
    for (const R& r : {Smallest<R>(o), Largest<R>(o)}) {
      // Compares words instead of records, so members that are not encoded, and hence cannot come
      // back, do not matter.
      const IpInstructionVariant back = encoder_.Decode(act_, encoder_.EncodeInstruction(act_, r));
      EXPECT_EQ(encoder_.EncodeInstruction(act_, back), encoder_.EncodeInstruction(act_, r));
    }
  }

  // The order of these members matters: encoder_ is built from arch_, and the initializer of unit_
  // calls Order(), which reads both encoder_ and act_. Moving unit_ up would use members before
  // they are constructed.
  const Unit act_{Mod::Act, 1};
  Arch arch_ = Preset("AXOM180R0003");
  Encoder encoder_{arch_};
  ActInstructionEncoder unit_{arch_, act_, Order()};
};

TEST_F(Orvik2cActFormats, EveryKindHasTheLayoutOfItsTable) {
  // The largest words are ones up to the record's size, apart from the opcode and any fixed or
  // index fields. 82 bits are two words and 18 bits, hence 0x3FFFF; opcode 0 clears the last digit
  // of the first word.
  ExpectKind<BiasAddSetup>(
      {"BiasAddSetupInstructionEncoding", 82, 22, Words({}), Words({0xFFFFFFF0, kF, 0x3FFFF})});
  ExpectKind<ActivationSetup>({"ActivationSetupInstructionEncoding", 85, 25, Words({0x1}),
                               Words({0xFFFFFFF1, kF, 0x1FFFFF})});
  ExpectKind<RequantizeSetup>({"RequantizeSetupInstructionEncoding", 99, 39, Words({0x2}),
                               Words({0xFFFFFFF2, kF, kF, 0x7})});
  // 148 bits leave 20 in the fifth word: 0xFFFFF.
  ExpectKind<ScaleSetup>({"ScaleSetupInstructionEncoding", 148, 88, Words({0x4}),
                          Words({0xFFFFFFF4, kF, kF, kF, 0xFFFFF})});
  ExpectKind<RunPipeline>({"RunPipelineInstructionEncoding", 277, 217, Words({0x3}),
                           Words({0xFFFFFFF3, kF, kF, kF, kF, kF, kF, kF, 0x1FFFFF})});
  // Smallest lists one output and the input, so the count field at bit 4 holds 1: 0x10 + opcode 5
  // = 0x15.
  ExpectKind<RunScale>({"RunScaleInstructionEncoding", 250, 190, Words({0x15}),
                        Words({0xFFFFFFF5, kF, kF, kF, kF, kF, kF, 0x3FFFFFF})});
  ExpectKind<RunMaxPool>({"RunMaxPoolInstructionEncoding", 361, 301, Words({0x16}),
                          Words({0xFFFFFFF6, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, 0x1FF})});
  ExpectKind<BiasAddSetupBf16>({"BiasAddSetupBf16InstructionEncoding", 84, 24, Words({0x7}),
                                Words({0xFFFFFFF7, kF, 0xFFFFF})});
  ExpectKind<ApproxSetupBf16>({"ApproxSetupBf16InstructionEncoding", 113, 53, Words({0x8}),
                               Words({0xFFFFFFF8, kF, kF, 0x1FFFF})});
  ExpectKind<ConversionSetupBf16>({"ConversionSetupBf16InstructionEncoding", 82, 22, Words({0x9}),
                                   Words({0xFFFFFFF9, kF, 0x3FFFF})});
  // 304 bits are nine words and 16 bits. The pattern selector and the count may be all ones
  // because Largest uses pattern 15 with 8 entries.
  ExpectKind<RunPipelineBf16>({"RunPipelineBf16InstructionEncoding", 304, 244, Words({0xA}),
                               Words({0xFFFFFFFA, kF, kF, kF, kF, kF, kF, kF, kF, 0xFFFF})});
  // Largest: the outputs and the weight address fill W, the second input is entry 7; field 22
  // stays 0.
  ExpectKind<MatMulRunPipeline>(
      {"MatMulRunPipelineInstructionEncoding", 328, 268, Words({0xF}),
       Words({kF, kF, kF, kF, 0xFE3FFFFF, kF, kF, 0xFFFFFDFF, kF, kF, 0xFF})});
  ExpectKind<RunMaxPoolBf16>({"RunMaxPoolBf16InstructionEncoding", 368, 308, Words({0x1B}),
                              Words({0xFFFFFFFB, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, 0xFFFF})});
  // Word 4 covers bits 128 to 159, and 0xFFFC7FFF clears its bits 15 to 17, that is 143 to 145:
  // the input's index is 0. With source_mem_type 1 the input is in the weight group together with
  // outputs of the same address, and the first position is taken.
  ExpectKind<DataMemToWeightMem>({"DataMemToWeightMemInstructionEncoding", 250, 190, Words({0x1C}),
                                  Words({0xFFFFFFFC, kF, kF, kF, 0xFFFC7FFF, kF, kF, 0x3FFFFFF})});
  ExpectKind<RunConversion>({"RunConversionInstructionEncoding", 266, 206, Words({0x1D}),
                             Words({0xFFFFFFFD, kF, kF, kF, kF, kF, kF, kF, 0x3FF})});
  // Largest: field 9 stays 0.
  ExpectKind<RunMaxBf16>({"RunMaxBf16InstructionEncoding", 268, 208, Words({0x1E}),
                          Words({0xFFFFFFFE, kF, kF, kF, 0xFFFC7FFF, kF, 0xFFFFFFF9, kF, 0xFFF})});
}

TEST_F(Orvik2cActFormats, EveryKindIsEmittedAtTheLongestKindsLength) {
  const std::vector<LayoutInfo> layouts = unit_.Layouts();
  ASSERT_EQ(layouts.size(), 16u);
  // Position in the layout list, not the opcode: this kind is entry 12 but has opcode 11, the 0xB
  // of its golden words.
  EXPECT_EQ(layouts[12].name, "RunMaxPoolBf16InstructionEncoding");
  for (const LayoutInfo& info : layouts) EXPECT_LE(info.size, layouts[12].size) << info.name;
  // The longest record has 368 bits and is emitted in 512, that is 16 words or 64 bytes; the image
  // test steps from one instruction to the next by those 64 bytes.
  EXPECT_EQ(unit_.length(), 512u);
  EXPECT_EQ(encoder_.InstructionLength(act_), 512u);
  // An ActivationSetup of 85 bits takes 16 words; a BiasAddSetup's 82 bits are followed by
  // 430 zero bits.
  EXPECT_EQ(encoder_.EncodeInstruction(act_, Smallest<ActivationSetup>(Order())).size(), 16u);
  BiasAddSetup setup = Smallest<BiasAddSetup>(Order());
  setup.enable_flag = true;
  // More ones than the 17-bit field holds; the words come out the same as with exactly 17.
  setup.weight_addr = Ones(32);
  setup.decs = AllFlags(Order().decs, true);
  setup.incs = AllFlags(Order().incs, true);
  const std::vector<uint32_t> words = encoder_.EncodeInstruction(act_, setup);
  EXPECT_EQ(Hex(words), Hex(Words({0xFFFFFFF0, kF, 0x3FFFF})));
}

// The access-list cases of the layout tables.
TEST_F(Orvik2cActFormats, AccessListsGroupWeightAddressesFirst) {
  // Reads entries back from the raw bits. start is the position of the count field: 4 where it
  // follows the opcode, 8 where a pattern selector lies between. The 3 bits of the count are
  // skipped, then each slot takes 17.
  const auto list = [](const InstructionBits& b, uint32_t start, uint32_t count) {
    AddressList l;
    for (uint32_t k = 0; k < count; ++k) l.push_back(b.Read(start + 3 + k * kDataAddr, 17));
    return l;
  };
  RunMaxPool pool = Smallest<RunMaxPool>(Order());
  // Given in descending order on purpose: the encoder has to sort them.
  pool.output_addr = {200, 100};
  pool.input_addr = 0;
  InstructionBits b = unit_.Encode(pool);
  EXPECT_EQ(b.Read(4, 3), 2u);
  EXPECT_EQ(list(b, 4, 3), (AddressList{0, 100, 200}));
  // Bit 169 is input_addr_index. All three addresses are in data memory, so the input 0 sorts to
  // the front.
  EXPECT_EQ(b.Read(169, 3), 0u);
  pool.dest_mem_type = MemType::WeightMem;
  b = unit_.Encode(pool);
  // The outputs are now weight addresses and go first, although the input 0 is smaller. Sorting
  // applies within each memory's group, not across the two.
  EXPECT_EQ(list(b, 4, 3), (AddressList{100, 200, 0}));
  EXPECT_EQ(b.Read(169, 3), 2u);

  RunPipeline pipe = Smallest<RunPipeline>(Order());
  pipe.pattern_selector = 1;
  pipe.output_addr = {100, 200};
  pipe.input1_addr = 0;
  b = unit_.Encode(pipe);
  // Pattern 1 does not list the second input, so only the two outputs count.
  EXPECT_EQ(b.Read(8, 3), 1u);
  EXPECT_EQ(list(b, 8, 2), (AddressList{100, 200}));
  EXPECT_EQ(b.Read(197, 3), 0u);
  pipe.pattern_selector = 5;
  b = unit_.Encode(pipe);
  EXPECT_EQ(b.Read(8, 3), 2u);
  EXPECT_EQ(list(b, 8, 3), (AddressList{0, 100, 200}));
  // The same index as without a listed input above: here 0 is a real position, there merely the
  // value for no input. The count and the slots tell the two cases apart.
  EXPECT_EQ(b.Read(197, 3), 0u);
  // Pattern 3: the outputs sorted, index 0; pattern 4: the second input among the outputs.
  pipe.pattern_selector = 3;
  pipe.output_addr = {40, 8, 24};
  b = unit_.Encode(pipe);
  EXPECT_EQ(b.Read(8, 3), 2u);
  EXPECT_EQ(list(b, 8, 3), (AddressList{8, 24, 40}));
  EXPECT_EQ(b.Read(197, 3), 0u);
  pipe.pattern_selector = 4;
  pipe.output_addr = {40, 8};
  pipe.input1_addr = 16;
  b = unit_.Encode(pipe);
  EXPECT_EQ(list(b, 8, 3), (AddressList{8, 16, 40}));
  EXPECT_EQ(b.Read(197, 3), 1u);
  // In the weight memory the outputs come first, the second input stays in D.
  pipe.dest_mem_type = MemType::WeightMem;
  b = unit_.Encode(pipe);
  EXPECT_EQ(list(b, 8, 3), (AddressList{8, 40, 16}));
  // The index counts from the start of the whole list, so the two weight addresses before the
  // input are included.
  EXPECT_EQ(b.Read(197, 3), 2u);

  MatMulRunPipeline mm = Smallest<MatMulRunPipeline>(Order());
  mm.pattern_selector = 2;
  mm.output_addr = {30, 10};
  mm.input1_addr = 5;
  // Set while w_mem_en is still false, to show that the address alone does not get it listed.
  mm.weight_addr = 7;
  b = unit_.Encode(mm);
  EXPECT_EQ(b.Read(8, 3), 1u);
  EXPECT_EQ(list(b, 8, 2), (AddressList{10, 30}));
  // RunPipeline writes 0 when its second input is not listed, but this kind writes the length of
  // the list.
  EXPECT_EQ(b.Read(147, 3), 2u);  // the list's length: no second input listed
  EXPECT_EQ(b.Read(150, 3), 0u);  // the end of the empty W
  mm.w_mem_en = true;
  b = unit_.Encode(mm);
  EXPECT_EQ(list(b, 8, 3), (AddressList{7, 10, 30}));
  // Listing the weight address lengthens the list to 3, and the index of the absent second input
  // follows it.
  EXPECT_EQ(b.Read(147, 3), 3u);
  EXPECT_EQ(b.Read(150, 3), 0u);
  mm.pattern_selector = 4;
  b = unit_.Encode(mm);
  EXPECT_EQ(list(b, 8, 4), (AddressList{7, 5, 10, 30}));
  // The weight group {7} comes first and the data group {5, 10, 30} is sorted behind it, so
  // address 5 has index 1 although it is the smallest.
  EXPECT_EQ(b.Read(147, 3), 1u);
  EXPECT_EQ(b.Read(150, 3), 0u);

  // RunScale in the weight memory lists its outputs first and its input last.
  RunScale scale = Smallest<RunScale>(Order());
  scale.output_addr = {900, 800};
  scale.input_addr = 1;
  scale.dest_mem_type = MemType::WeightMem;
  b = unit_.Encode(scale);
  EXPECT_EQ(list(b, 4, 3), (AddressList{800, 900, 1}));
  EXPECT_EQ(b.Read(169, 3), 2u);

  // The input's own memory type places it for RunMaxBf16 and DataMemToWeightMem.
  RunMaxBf16 max = Smallest<RunMaxBf16>(Order());
  max.output_addr = {3, 1};
  max.input_addr = 2;
  max.src_mem_type = MemType::WeightMem;
  b = unit_.Encode(max);
  // Outputs in data memory, input in weight memory: {2} precedes {1, 3}, so the input has index 0
  // at bit 143.
  EXPECT_EQ(list(b, 4, 3), (AddressList{2, 1, 3}));
  EXPECT_EQ(b.Read(143, 3), 0u);
  DataMemToWeightMem copy = Smallest<DataMemToWeightMem>(Order());
  copy.dest_addr = {6, 4};
  copy.input_addr = 5;
  copy.dest_mem_type = MemType::WeightMem;
  b = unit_.Encode(copy);
  EXPECT_EQ(list(b, 4, 3), (AddressList{4, 6, 5}));
  EXPECT_EQ(b.Read(143, 3), 2u);
  copy.source_mem_type = MemType::WeightMem;
  b = unit_.Encode(copy);
  // With both sides in weight memory there is a single group again, and the input 5 sorts between
  // the outputs 4 and 6.
  EXPECT_EQ(list(b, 4, 3), (AddressList{4, 5, 6}));
  EXPECT_EQ(b.Read(143, 3), 1u);
}

TEST_F(Orvik2cActFormats, MemoryTypeBitsAndMembersOutsideTheLayout) {
  const FlagOrder& o = Order();
  // MatMulRunPipeline sets its bit for any type but 0; RunScale keeps the low bit.
  MatMulRunPipeline mm = Smallest<MatMulRunPipeline>(o);
  // 6 is binary 110: not zero, yet its low bit is 0, so the two ways of reducing a type to one bit
  // give different results.
  mm.dest_mem_type = static_cast<MemType>(6);
  EXPECT_EQ(unit_.Encode(mm).Read(234, 1), 1u);
  RunScale scale = Smallest<RunScale>(o);
  scale.dest_mem_type = static_cast<MemType>(6);
  EXPECT_EQ(unit_.Encode(scale).Read(187, 1), 0u);
  // The whole record equals the data-memory one, not just the bit. Were the output grouped as a
  // weight address, the input would stand behind it and its index would be 1.
  EXPECT_EQ(unit_.Encode(scale), unit_.Encode(Smallest<RunScale>(o)));

  RunMaxBf16 max = Smallest<RunMaxBf16>(o);
  RunMaxBf16 max_extra = max;
  // Neither member has a field in this kind's layout, so the words must not change.
  max_extra.output_stride = 77;
  max_extra.dup_out = 3;
  EXPECT_EQ(unit_.Encode(max_extra), unit_.Encode(max));
  RunPipelineBf16 pipe = Smallest<RunPipelineBf16>(o);
  RunPipelineBf16 pipe_sub = pipe;
  // residual_sub_en is likewise a member of the record without a field.
  pipe_sub.residual_sub_en = true;
  EXPECT_EQ(unit_.Encode(pipe_sub), unit_.Encode(pipe));
  // A dup_out above 2^duplicate_bits - 1 keeps its low bits.
  RunMaxPool pool = Smallest<RunMaxPool>(o);
  pool.dup_out = 6;
  // 6 is binary 110, of which the two bits at 299 keep 10, that is 2.
  EXPECT_EQ(unit_.Encode(pool).Read(299, 2), 2u);
  // y_stride lies before x_stride.
  pool.y_stride = 1;
  pool.x_stride = 2;
  EXPECT_EQ(unit_.Encode(pool).Read(263, 13), 1u);
  EXPECT_EQ(unit_.Encode(pool).Read(276, 13), 2u);
}

TEST_F(Orvik2cActFormats, ANegativeZeroPointKeepsItsLowBits) {
  RequantizeSetup setup = Smallest<RequantizeSetup>(Order());
  setup.input_zero_point = -3;
  setup.output_zero_point = -128;
  const InstructionBits b = unit_.Encode(setup);
  // -3 is 0xFD in eight bits of two's complement, and -128 is 0x80.
  EXPECT_EQ(b.Read(23, 8), 0xFDu);
  EXPECT_EQ(b.Read(31, 8), 0x80u);
  // Covers both flag fields, bits 39 to 98. A negative value that was sign-extended without being
  // cut to 8 bits would show up here as ones.
  EXPECT_EQ(b.Read(39, 60), 0u);
}

TEST_F(Orvik2cActFormats, AnOverlongAccessListIsReportedAndRefused) {
  RunMaxPool pool = Smallest<RunMaxPool>(Order());
  // Eight outputs are one too many, because the input is listed as well and makes nine entries.
  pool.output_addr = AddressList(8, 1);
  ::testing::internal::CaptureStderr();
  try {
    unit_.Encode(pool);
    // ADD_FAILURE lets the test run on to the end of the stderr capture; FAIL would return from
    // the function with the capture still active.
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RunMaxPool: access_list holds 9 entries, but its field has room for 8");
  }
  // The encoder prints the assertion to stderr and also throws, and this text is compared in full.
  // A change to the file path or line number it prints has to be repeated here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Assertion Failed: value.size() <= data_field.repeat "
            "axo/axo_orvik2c/ip-api/src/encoding:538\n");
  // Eight entries fit.
  pool.output_addr.pop_back();
  // Seven outputs and the input are 8 entries, stored as 7, the largest value the 3-bit count can
  // hold.
  EXPECT_EQ(unit_.Encode(pool).Read(4, 3), 7u);
}

TEST_F(Orvik2cActFormats, ActRecordsNeedAnActUnit) {
  try {
    encoder_.EncodeInstruction(Unit{Mod::Convolution, 0}, Smallest<RunScale>(Order()));
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    // The text comes from the standard library's map lookup and not from the encoder, so it
    // depends on the library in use.
    EXPECT_STREQ(e.what(), "map::at");
  }
  // The preset has no Act unit with index 3, so even the right kind of unit fails in the lookup.
  EXPECT_THROW(encoder_.EncodeInstruction(Unit{Mod::Act, 3}, Smallest<RunScale>(Order())),
               std::out_of_range);
}

// Reads a little-endian word. The byte is widened to uint32_t before the shift, since a byte of
// 0x80 or more moved up by 24 would not fit a signed int. at() throws if the image is too short.
uint32_t WordAt(const std::vector<uint8_t>& image, std::size_t at) {
  uint32_t w = 0;
  for (int b = 0; b < 4; ++b) w |= uint32_t{image.at(at + b)} << (8 * b);
  return w;
}

TEST_F(Orvik2cActFormats, ImageOfOneBiasAddSetup) {
  const Unit act0{Mod::Act, 0};
  BiasAddSetup setup;
  setup.enable_flag = true;
  setup.weight_addr = 64;
  const FlagOrder& o = encoder_.FlagOrders().at(act0);
  // Stops the test here if unit 0 does not have the 30 flags the layout is built on.
  ASSERT_EQ(o.decs.size(), 30u);
  setup.decs = AllFlags(o.decs, false);
  setup.incs = AllFlags(o.incs, false);
  const std::vector<uint8_t> image = encoder_({{act0, {setup}}});
  // 4096 bytes precede the stream, and a single 64-byte instruction is padded to another 4096.
  ASSERT_EQ(image.size(), 8192u);
  // The word at 48 holds the byte offset of the stream; the one at 52 holds the number of
  // instructions, 1 here and 65 further down.
  EXPECT_EQ(WordAt(image, 48), 4096u);
  EXPECT_EQ(WordAt(image, 52), 1u);
  // enable_flag is bit 4, giving 0x10, and weight_addr starts at bit 5, so 64 << 5 = 0x800; the
  // opcode is 0. The sum is 0x810.
  EXPECT_EQ(WordAt(image, 4096), 0x00000810u);
  // Everything after the first word is zero: the rest of the instruction, whose flags are all
  // false, and the padding up to the end.
  for (std::size_t at = 4100; at < 8192; at += 4) EXPECT_EQ(WordAt(image, at), 0u) << at;
  // A stream of n Act instructions takes RoundUpTo(64 n, 4096) bytes.
  const std::vector<uint8_t> many =
      encoder_({{act0, std::vector<IpInstructionVariant>(65, setup)}});
  // 65 * 64 = 4160 bytes is just past one block of 4096, so the stream takes two blocks behind the
  // first 4096 bytes.
  EXPECT_EQ(many.size(), 4096u + 8192u);
  EXPECT_EQ(WordAt(many, 52), 65u);
  // The last of the 65 instructions is the first one in the second block, at 4096 + 4096 = 8192,
  // so the stream runs on across the block boundary without a gap.
  EXPECT_EQ(WordAt(many, 4096 + 64 * 64), 0x00000810u);
}

}  // namespace
}  // namespace nyra::axo
