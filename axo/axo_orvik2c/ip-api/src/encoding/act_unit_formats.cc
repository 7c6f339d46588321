// Field tables of the Act-unit instructions. Opcodes (4 bits): 0 BiasAddSetup, 1
// ActivationSetup, 2 RequantizeSetup, 3 RunPipeline, 4 ScaleSetup, 5 RunScale, 6 RunMaxPool,
// 7 BiasAddSetupBf16, 8 ApproxSetupBf16, 9 ConversionSetupBf16, 10 RunPipelineBf16,
// 11 RunMaxPoolBf16, 12 DataMemToWeightMem, 13 RunConversion, 14 RunMaxBf16,
// 15 MatMulRunPipeline.
//
// The kinds that move tiles carry an access list: num_data_targets + 2 slots of data-memory
// address width, behind their number minus one. It holds the weight-memory addresses the
// instruction touches (group W), then its data-memory addresses (group D), each group in
// ascending order with duplicates kept; index fields give the position of an input in the
// whole list. The input operand of the pipelines, an accumulator address, has its own field.
#include "axo/axo_orvik2c/ip-api/src/encoding/act_unit_formats.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace nyra::axo {
// Describes, as constant tables, how each Act-unit instruction record maps to and from its encoded
// fields. Every kind has a field table, a one-entry format array that joins the table with a name
// and an opcode bit, and a FormatsOf specialization that hands the array out. For kinds with an
// access list, encoding rebuilds the sorted address groups from the record for the list and again
// for each index, so both must come from the same group function. Decoding goes through an
// intermediate state, in which the outputs member holds the whole list and address members hold
// raw indexes, until the format's completion function separates them.
inline namespace orvik2c {
namespace {

// Widths are functions rather than numbers because many depend on the architecture; the fixed ones
// take the same form so that one table can mix both.
constexpr WidthFn k1 = &Width<1>;
constexpr WidthFn k2 = &Width<2>;
constexpr WidthFn k4 = &Width<4>;
constexpr WidthFn k16 = &Width<16>;
// The scale tables' dimension start and offset: Log2Ceil(2^26) bits.
constexpr WidthFn k26 = &Width<26>;
// Follows the record's activation width, which is 8 bits in both presets, so zero points and pad
// values grow with it.
constexpr WidthFn kAWidth = &ArchWidth<&Arch::a_width>;
constexpr WidthFn kWeightAddr = &ArchWidth<&Arch::weight_mem_addr_bits>;
constexpr WidthFn kDataAddr = &ArchWidth<&Arch::data_mem_addr_bits>;
constexpr WidthFn kAccAddr = &ArchWidth<&Arch::acc_mem_addr_bits>;
constexpr WidthFn kTileHeight = &ArchWidth<&Arch::tile_height_bits>;
constexpr WidthFn kTileWidth = &ArchWidth<&Arch::tile_width_bits>;
constexpr WidthFn kPoolWindow = &ArchWidth<&Arch::pool_window_bits>;
// The matrix kinds size their dimensions by the memory, not by the tile limits: in the main preset
// rows take 12 + 1 = 13 bits and columns, up to 64 * 4096 = 262144, take 18 + 1 = 19.
constexpr WidthFn kMatrixHeight = &ArchWidth<&Arch::matmul_rows_bits>;
constexpr WidthFn kMatrixWidth = &ArchWidth<&Arch::matmul_cols_bits>;
constexpr WidthFn kDuplicate = &ArchWidth<&Arch::channel_group_shift_bits>;

// Main preset: 6 + 2 = 8 slots. The two extra slots leave room for a second input and a weight
// address beside one output per data target.
uint32_t MaxAddresses(const UnitContext& c) {
  return static_cast<uint32_t>(c.arch.num_data_targets) + 2;
}
// Serves both the count, stored minus one, and the index fields. With 8 slots both run from 0 to 7
// and take 3 bits; the reshaper preset's 3 slots take 2 bits.
uint32_t AddressCountBits(const UnitContext& c) {
  return static_cast<uint32_t>(Log2Ceil(int64_t{c.arch.num_data_targets} + 2));
}
// ScaleSetup has a single size field next to its dimension selector, so the field must fit the
// wider of the two tile dimensions.
uint32_t DimensionSizeBits(const UnitContext& c) {
  return static_cast<uint32_t>(std::max(c.arch.tile_height_bits, c.arch.tile_width_bits));
}

// --- access lists ------------------------------------------------------------------------

// Only a memory type of 1 selects the weight memory; every other value counts as data memory.
bool InWeightMemory(MemType type) { return static_cast<int32_t>(type) == 1; }

// The addresses one instruction touches, split by memory. Fill it with Add, then call Sort before
// Joined or an index function; positions taken earlier would not match the encoded list. For
// example, W = {5, 9} and D = {3, 7, 7} join to {5, 9, 3, 7, 7}, where data address 7 has index 2
// + 1 = 3.
struct AccessGroups {
  AddressList weight;  // group W
  AddressList data;    // group D

  void Add(const AddressList& addresses, MemType type) {
    // Duplicates are kept on purpose: decoding removes one entry per input, so an input equal to
    // an output needs an entry of its own.
    AddressList& group = InWeightMemory(type) ? weight : data;
    group.insert(group.end(), addresses.begin(), addresses.end());
  }
  void Add(uint32_t address, MemType type) {
    (InWeightMemory(type) ? weight : data).push_back(address);
  }

  // Returns the object itself so that a builder can end with `return g.Sort();`, which copies the
  // sorted groups out.
  AccessGroups& Sort() {
    std::sort(weight.begin(), weight.end());
    std::sort(data.begin(), data.end());
    return *this;
  }

  // Weight entries come first whatever their values, so the joined list as a whole need not be
  // ascending.
  AddressList Joined() const {
    AddressList list = weight;
    list.insert(list.end(), data.begin(), data.end());
    return list;
  }

  // The position of the first entry equal to `address` in its group, counted in the whole
  // list; the group's end when the group does not hold it.
  uint32_t IndexInWeight(uint32_t address) const { return PositionIn(weight, address); }
  // The same number can be an address in both memories, so the search stays within one group and
  // adds the size of the other.
  uint32_t IndexInData(uint32_t address) const {
    return static_cast<uint32_t>(weight.size()) + PositionIn(data, address);
  }
  uint32_t IndexOf(uint32_t address, MemType type) const {
    return InWeightMemory(type) ? IndexInWeight(address) : IndexInData(address);
  }

 private:
  // With duplicates the first match wins. Which of the equal entries is named makes no difference,
  // since decoding removes one and keeps the rest.
  static uint32_t PositionIn(const AddressList& group, uint32_t address) {
    return static_cast<uint32_t>(std::find(group.begin(), group.end(), address) - group.begin());
  }
};

// The memory of the input of the kinds with one listed input.
MemType InputMemory(const RunScale&) { return MemType::DataMem; }
MemType InputMemory(const RunMaxPool&) { return MemType::DataMem; }
MemType InputMemory(const RunMaxPoolBf16&) { return MemType::DataMem; }
MemType InputMemory(const RunConversion&) { return MemType::DataMem; }
// This kind and DataMemToWeightMem carry a source memory type of their own; the other single-input
// kinds encode none, so their input is fixed to the data memory.
MemType InputMemory(const RunMaxBf16& r) { return r.src_mem_type; }
MemType InputMemory(const DataMemToWeightMem& r) { return r.source_mem_type; }

// The output addresses: `dest_addr` of DataMemToWeightMem, `output_addr` of the others.
template <typename R>
auto& Outputs(R& r) {
  // Called with const records when encoding and mutable ones when completing. The const is
  // stripped only for the comparison; the returned reference keeps it.
  if constexpr (std::is_same_v<std::remove_const_t<R>, DataMemToWeightMem>) {
    return r.dest_addr;
  } else {
    return r.output_addr;
  }
}

// The outputs in the group of the destination memory, the input in the group of its own.
template <typename R>
AccessGroups SingleInputGroups(const R& r) {
  // Outputs {40, 8} and input 16, all in data memory, give D = {8, 16, 40} with the input at index
  // 1. If the outputs go to weight memory instead, W = {8, 40}, D = {16} and the index is 2.
  AccessGroups g;
  g.Add(Outputs(r), r.dest_mem_type);
  g.Add(r.input_addr, InputMemory(r));
  return g.Sort();
}

// Pipelines with a pattern below 4 read no second input from the data memory: their list is
// the outputs alone, sorted without grouping. From pattern 4 on the second input joins D.
bool ReadsSecondInput(uint32_t pattern_selector) { return pattern_selector >= 4; }

template <typename R>
AccessGroups PipelineGroups(const R& r) {
  AccessGroups g;
  if (!ReadsSecondInput(r.pattern_selector)) {
    // One group is enough: with no other address in the list, it does not matter which group holds
    // the outputs.
    g.data = r.output_addr;
    return g.Sort();
  }
  g.Add(r.output_addr, r.dest_mem_type);
  // The second input is always a data-memory address, whatever the destination memory is.
  g.data.push_back(r.input1_addr);
  return g.Sort();
}

// Unlike PipelineGroups, this groups the outputs for every pattern, because a weight address can
// join the list even when there is no second input. For outputs {12} in weight memory, weight
// address 4 and second input 20 with pattern 4, W = {4, 12} and D = {20}: the second input has
// index 2 and the weight address index 0.
AccessGroups MatMulPipelineGroups(const MatMulRunPipeline& r) {
  AccessGroups g;
  g.Add(r.output_addr, r.dest_mem_type);
  if (ReadsSecondInput(r.pattern_selector)) g.data.push_back(r.input1_addr);
  // The weight operand is listed only when enabled; its place in W again depends on the sort, not
  // on the order of insertion.
  if (r.w_mem_en) g.weight.push_back(r.weight_addr);
  return g.Sort();
}

template <typename R>
AddressList SingleInputList(const R& r, const UnitContext&) {
  // The groups are rebuilt from the record at each call and nothing is cached, so the list and its
  // index agree as long as the record does not change between the two calls.
  return SingleInputGroups(r).Joined();
}
template <typename R>
uint32_t SingleInputIndex(const R& r, const UnitContext&) {
  // The memory type must be the one SingleInputGroups used for the input, or the search would look
  // in the wrong group.
  return SingleInputGroups(r).IndexOf(r.input_addr, InputMemory(r));
}

template <typename R>
AddressList PipelineList(const R& r, const UnitContext&) {
  return PipelineGroups(r).Joined();
}
template <typename R>
uint32_t PipelineInputIndex(const R& r, const UnitContext&) {
  // A fixed 0 stands in the index field when there is no second input; CompletePipeline discards
  // it under the same condition.
  if (!ReadsSecondInput(r.pattern_selector)) return 0;
  return PipelineGroups(r).IndexInData(r.input1_addr);
}

AddressList MatMulPipelineList(const MatMulRunPipeline& r, const UnitContext&) {
  return MatMulPipelineGroups(r).Joined();
}
uint32_t MatMulInputIndex(const MatMulRunPipeline& r, const UnitContext&) {
  // There is no pattern test here. Below pattern 4 the second input is not in the list, so the
  // result is the position of an equal data output or the end of D, and completion ignores it.
  return MatMulPipelineGroups(r).IndexInData(r.input1_addr);
}
uint32_t MatMulWeightIndex(const MatMulRunPipeline& r, const UnitContext&) {
  // With `w_mem_en` off the address was not added to W, so this position has no meaning;
  // CompleteMatMulPipeline then sets the address to 0.
  return MatMulPipelineGroups(r).IndexInWeight(r.weight_addr);
}

// Decoding: the list field stores the whole list in the outputs member and each index field
// its raw index in the address member it points at; completing the record moves the pointed-
// at entries out of the list. An index beyond the list points at nothing and gives 0.
uint32_t TakeEntry(AddressList& list, uint32_t index) {
  // An encoded index can exceed the encoded count, for example index 7 with 3 entries. The check
  // keeps the element access and the erase in bounds, and the list stays whole.
  if (index >= list.size()) return 0;
  const uint32_t address = list[index];
  // Erasing shifts the later entries down by one, so any index still to be used must lie before
  // this one.
  list.erase(list.begin() + index);
  return address;
}

template <typename R>
void SetOutputs(R& r, AddressList list) {
  // Also the setter of the access list field, so during decoding it receives the complete list,
  // inputs included.
  Outputs(r) = std::move(list);
}

template <typename R>
void CompleteSingleInput(R& r) {
  // Runs exactly once per decoded record: a second run would take the address now in `input_addr`
  // for an index. From {8, 16, 40} with index 1 it yields input 16 and outputs {8, 40}. Outputs
  // come back in list order, not in the order they had before encoding.
  AddressList list = Outputs(r);
  r.input_addr = TakeEntry(list, r.input_addr);
  SetOutputs(r, std::move(list));
}

template <typename R>
void CompletePipeline(R& r) {
  // Without a second input every listed entry is an output, so nothing may be removed; only the
  // meaningless raw index is cleared.
  if (!ReadsSecondInput(r.pattern_selector)) {
    r.input1_addr = 0;
    return;
  }
  r.input1_addr = TakeEntry(r.output_addr, r.input1_addr);
}

// The weight address lies in W, before every D entry, so taking the second input first
// leaves its index in place.
void CompleteMatMulPipeline(MatMulRunPipeline& r) {
  // With the list {4, 12, 20}, second input index 2 and weight index 0, taking 20 first leaves {4,
  // 12}, and index 0 still finds 4. Taking 4 first would leave {12, 20}, where index 2 is past the
  // end and the second input would come out as 0.
  const uint32_t weight_index = r.weight_addr;
  r.input1_addr =
      ReadsSecondInput(r.pattern_selector) ? TakeEntry(r.output_addr, r.input1_addr) : 0;
  // Whatever remains after this is the outputs. When the operand is disabled the list must be left
  // alone, or an output would be lost.
  r.weight_addr = r.w_mem_en ? TakeEntry(r.output_addr, weight_index) : 0;
}

// Table rows of an access list: its count, its slots, and an index field whose raw value
// decodes into `kAddress` until the format completes the record.
template <typename R>
constexpr Field<R> AccessCount() {
  // Shares its width with the index fields, so a change to the slot count moves all of them
  // together.
  return Count<R>("access_list_count", &AddressCountBits);
}
template <typename R>
constexpr Field<R> AccessList(AddressList (*get_list)(const R&, const UnitContext&)) {
  // The slots are as wide as a data-memory address even for weight entries. Both presets allow
  // this, as their weight memory is no larger than their data memory: 131072 each, and 4096
  // against 8192.
  return List<R>("access_list", kDataAddr, &MaxAddresses, get_list, &SetOutputs<R>);
}
template <auto kAddress>
constexpr Field<field_table::RecordOf<kAddress>> AccessIndex(
    std::string_view name,
    uint32_t (*get)(const field_table::RecordOf<kAddress>&, const UnitContext&)) {
  // The getter computes an index, but the setter stores the raw field value in the address member.
  // A table that uses this row therefore needs a completion function in its format.
  return Computed<field_table::RecordOf<kAddress>>(name, &AddressCountBits, get,
                                                   &field_table::SetMember<kAddress>);
}

// MatMulRunPipeline's destination bit is set for every memory type but 0.
uint32_t AnyWeightDestination(const MatMulRunPipeline& r, const UnitContext&) {
  // Testing against DataMem rather than for WeightMem folds all other values into 1, so decoding
  // can return only the two named types.
  return r.dest_mem_type != MemType::DataMem ? 1 : 0;
}
void SetAnyWeightDestination(MatMulRunPipeline& r, uint32_t v, const UnitContext&) {
  r.dest_mem_type = v != 0 ? MemType::WeightMem : MemType::DataMem;
}

// --- setups ------------------------------------------------------------------------------

using BA = BiasAddSetup;
// In this and the following tables the order of rows is the order of fields, and inserting or
// swapping a row changes the encoding. Each table starts with the fixed opcode and ends with Decs,
// then Incs. A setup's weight address is a plain field, so these kinds need no completion step.
constexpr auto kBiasAddSetupFields = std::to_array<Field<BA>>({
    FixedOpcode<BA, 0>(k4),
    Member<&BA::enable_flag>("enable_flag", k1),
    Member<&BA::weight_addr>("weight_addr", kWeightAddr),
    Decs<BA>(),
    Incs<BA>(),
});

using AS = ActivationSetup;
constexpr auto kActivationSetupFields = std::to_array<Field<AS>>({
    FixedOpcode<AS, 1>(k4),
    Member<&AS::weight_addr>("weight_addr", kWeightAddr),
    Member<&AS::activation_type>("activation_type", k4),
    Decs<AS>(),
    Incs<AS>(),
});

using RQ = RequantizeSetup;
constexpr auto kRequantizeSetupFields = std::to_array<Field<RQ>>({
    FixedOpcode<RQ, 2>(k4),
    Member<&RQ::slot_selector>("slot_selector", k2),
    Member<&RQ::weight_addr>("weight_addr", kWeightAddr),
    Member<&RQ::input_zero_point>("input_zero_point", kAWidth),
    Member<&RQ::output_zero_point>("output_zero_point", kAWidth),
    Decs<RQ>(),
    Incs<RQ>(),
});

using SS = ScaleSetup;
// The start and offset have a fixed 26 bits, independent of the architecture, while the size
// follows the tile limits.
constexpr auto kScaleSetupFields = std::to_array<Field<SS>>({
    FixedOpcode<SS, 4>(k4),
    Member<&SS::weight_addr>("weight_addr", kWeightAddr),
    Member<&SS::dimension_selector>("dimension_selector", k1),
    Member<&SS::dimension_start>("dimension_start", k26),
    Member<&SS::dimension_size>("dimension_size", &DimensionSizeBits),
    Member<&SS::dimension_offset>("dimension_offset", k26),
    Member<&SS::bfloat>("bfloat", k1),
    Decs<SS>(),
    Incs<SS>(),
});

using BB = BiasAddSetupBf16;
// The field order differs from BiasAddSetup: the scale flag comes between the enable flag and the
// address, so the two tables cannot share a head.
constexpr auto kBiasAddSetupBf16Fields = std::to_array<Field<BB>>({
    FixedOpcode<BB, 7>(k4),
    Member<&BB::enable_flag>("enable_flag", k1),
    Member<&BB::scale_enable>("scale_enable", k1),
    Member<&BB::weight_addr>("weight_addr", kWeightAddr),
    Member<&BB::ch_half>("ch_half", k1),
    Decs<BB>(),
    Incs<BB>(),
});

using AB = ApproxSetupBf16;
constexpr auto kApproxSetupBf16Fields = std::to_array<Field<AB>>({
    FixedOpcode<AB, 8>(k4),
    Member<&AB::weight_addr>("weight_addr", kWeightAddr),
    Member<&AB::act_scale_inv>("act_scale_inv", k16),
    Member<&AB::act_zero_point>("act_zero_point", k16),
    Decs<AB>(),
    Incs<AB>(),
});

using CB = ConversionSetupBf16;
constexpr auto kConversionSetupBf16Fields = std::to_array<Field<CB>>({
    FixedOpcode<CB, 9>(k4),
    Member<&CB::weight_addr>("weight_addr", kWeightAddr),
    Member<&CB::ch_half>("ch_half", k1),
    Decs<CB>(),
    Incs<CB>(),
});

// --- pipelines ---------------------------------------------------------------------------

// Fields 1 to 9 of RunPipeline and RunPipelineBf16.
template <typename R>
constexpr auto PipelineHead() {
  // Both pipelines take these rows right after their opcode, so an edit here changes both
  // encodings. The first operand is an accumulator address in a field of its own, while the second
  // appears only as an index into the access list.
  return std::to_array<Field<R>>({
      Member<&R::pattern_selector>("pattern_selector", k4),
      AccessCount<R>(),
      AccessList<R>(&PipelineList<R>),
      Member<&R::output_stride>("output_stride", kTileWidth),
      Member<&R::input0_addr>("input0_addr", kAccAddr),
      Member<&R::input0_height>("input0_height", kTileHeight),
      Member<&R::input0_width>("input0_width", kTileWidth),
      AccessIndex<&R::input1_addr>("input1_addr_index", &PipelineInputIndex<R>),
      Member<&R::input1_width>("input1_width", kTileWidth),
  });
}

using RP = RunPipeline;
// Concat keeps the order of its parts: the opcode is field 0, the shared head fields 1 to 9, and
// `signed_output` field 10.
constexpr auto kRunPipelineFields =
    Concat(std::to_array<Field<RP>>({FixedOpcode<RP, 3>(k4)}), PipelineHead<RP>(),
           std::to_array<Field<RP>>({
               Member<&RP::signed_output>("signed_output", k1),
               Member<&RP::dest_mem_type>("dest_mem_type", k1),
               Member<&RP::dup_out>("dup_out", kDuplicate),
               Decs<RP>(),
               Incs<RP>(),
           }));

// `residual_sub_en` is not encoded.
using PB = RunPipelineBf16;
constexpr auto kRunPipelineBf16Fields =
    Concat(std::to_array<Field<PB>>({FixedOpcode<PB, 10>(k4)}), PipelineHead<PB>(),
           std::to_array<Field<PB>>({
               Member<&PB::mul_used>("mul_used", k1),
               Member<&PB::broadcast_acc_mem>("broadcast_acc_mem", k1),
               Member<&PB::broadcast_data_mem>("broadcast_data_mem", k1),
               Member<&PB::ch_half>("ch_half", k1),
               Member<&PB::ch_sel_dconv>("ch_sel_dconv", k1),
               Member<&PB::exp_en>("exp_en", k1),
               Member<&PB::sqrt_en>("sqrt_en", k1),
               Member<&PB::inverse_en>("inverse_en", k1),
               Member<&PB::dest_mem_type>("dest_mem_type", k1),
               Member<&PB::dup_out>("dup_out", kDuplicate),
               Member<&PB::flip0_sign>("flip0_sign", k1),
               Member<&PB::flip1_sign>("flip1_sign", k1),
               Member<&PB::offset_en>("offset_en", k1),
               Member<&PB::offset>("offset", k16),
               Member<&PB::saturate_fp32_to_bf16>("saturate_fp32_to_bf16", k1),
               Decs<PB>(),
               Incs<PB>(),
           }));

using MP = MatMulRunPipeline;
// Does not use PipelineHead: it has two index fields, and its strides and dimensions have matrix
// widths. Both index rows store raw values that CompleteMatMulPipeline later resolves against the
// same list.
constexpr auto kMatMulRunPipelineFields = std::to_array<Field<MP>>({
    FixedOpcode<MP, 15>(k4),
    Member<&MP::pattern_selector>("pattern_selector", k4),
    AccessCount<MP>(),
    AccessList<MP>(&MatMulPipelineList),
    AccessIndex<&MP::input1_addr>("input1_addr_index", &MatMulInputIndex),
    AccessIndex<&MP::weight_addr>("weight_addr_index", &MatMulWeightIndex),
    Member<&MP::output_stride>("output_stride", kMatrixHeight),
    Member<&MP::input0_addr>("input0_addr", kAccAddr),
    Member<&MP::input0_height>("input0_height", kMatrixHeight),
    Member<&MP::input0_width>("input0_width", kMatrixWidth),
    Member<&MP::i0_stride>("i0_stride", kMatrixHeight),
    Member<&MP::w_mem_en>("w_mem_en", k1),
    Member<&MP::mul_enable>("mul_enable", k1),
    Member<&MP::i0_bcast_c>("i0_bcast_c", k1),
    Member<&MP::i0_bcast_r>("i0_bcast_r", k1),
    Member<&MP::i1_bcast_c>("i1_bcast_c", k1),
    Member<&MP::i1_bcast_r>("i1_bcast_r", k1),
    Member<&MP::flip0_s>("flip0_s", k1),
    Member<&MP::flip1_s>("flip1_s", k1),
    Member<&MP::exp_en>("exp_en", k1),
    Member<&MP::sqrt_en>("sqrt_en", k1),
    Member<&MP::inverse_en>("inverse_en", k1),
    Zero<MP>("reserved_22", k1),
    Computed<MP>("dest_mem_type", k1, &AnyWeightDestination, &SetAnyWeightDestination),
    Member<&MP::dup_out>("dup_out", k2),
    Member<&MP::batch>("batch", kMatrixHeight),
    Member<&MP::offset_en>("offset_en", k1),
    Member<&MP::offset>("offset", k16),
    Member<&MP::saturate_fp32_to_bf16>("saturate_fp32_to_bf16", k1),
    Decs<MP>(),
    Incs<MP>(),
});

// --- runs with one listed input ----------------------------------------------------------

using RS = RunScale;
// The input is reached through its index alone; the table has no row with its address, so the list
// cannot be dropped or reordered separately.
constexpr auto kRunScaleFields = std::to_array<Field<RS>>({
    FixedOpcode<RS, 5>(k4),
    AccessCount<RS>(),
    AccessList<RS>(&SingleInputList<RS>),
    Member<&RS::output_height>("output_height", kTileHeight),
    Member<&RS::output_width>("output_width", kTileWidth),
    AccessIndex<&RS::input_addr>("input_addr_index", &SingleInputIndex<RS>),
    Member<&RS::input_stride>("input_stride", kTileWidth),
    Member<&RS::signed_input>("signed_input", k1),
    Member<&RS::bf16_enable>("bf16_enable", k1),
    Member<&RS::dest_mem_type>("dest_mem_type", k1),
    Member<&RS::dup_out>("dup_out", kDuplicate),
    Decs<RS>(),
    Incs<RS>(),
});

// Fields 1 to 14 of both pooling kinds: the window's stride in y comes before x.
template <typename R>
constexpr auto PoolingHead() {
  // Shared by the integer and the bf16 pooling, which differ only after it. Pads, window sides and
  // strides all use the pool window width, so they share one upper limit.
  return std::to_array<Field<R>>({
      AccessCount<R>(),
      AccessList<R>(&SingleInputList<R>),
      Member<&R::output_height>("output_height", kTileHeight),
      Member<&R::output_width>("output_width", kTileWidth),
      AccessIndex<&R::input_addr>("input_addr_index", &SingleInputIndex<R>),
      Member<&R::input_height>("input_height", kTileHeight),
      Member<&R::input_width>("input_width", kTileWidth),
      Member<&R::input_stride>("input_stride", kTileWidth),
      Member<&R::top_pad>("top_pad", kPoolWindow),
      Member<&R::left_pad>("left_pad", kPoolWindow),
      Member<&R::pool_height>("pool_height", kPoolWindow),
      Member<&R::pool_width>("pool_width", kPoolWindow),
      Member<&R::y_stride>("y_stride", kPoolWindow),
      Member<&R::x_stride>("x_stride", kPoolWindow),
  });
}

using MX = RunMaxPool;
// The pad value has the activation width here, while the bf16 kind below uses 16 bits and has no
// signedness flag.
constexpr auto kRunMaxPoolFields =
    Concat(std::to_array<Field<MX>>({FixedOpcode<MX, 6>(k4)}), PoolingHead<MX>(),
           std::to_array<Field<MX>>({
               Member<&MX::pad_value>("pad_value", kAWidth),
               Member<&MX::signed_input>("signed_input", k1),
               Member<&MX::dest_mem_type>("dest_mem_type", k1),
               Member<&MX::dup_out>("dup_out", kDuplicate),
               Decs<MX>(),
               Incs<MX>(),
           }));

using MB = RunMaxPoolBf16;
constexpr auto kRunMaxPoolBf16Fields =
    Concat(std::to_array<Field<MB>>({FixedOpcode<MB, 11>(k4)}), PoolingHead<MB>(),
           std::to_array<Field<MB>>({
               Member<&MB::pad_value_bf16>("pad_value_bf16", k16),
               Member<&MB::dest_mem_type>("dest_mem_type", k1),
               Member<&MB::dup_out>("dup_out", kDuplicate),
               Decs<MB>(),
               Incs<MB>(),
           }));

using DW = DataMemToWeightMem;
// The outputs are in `dest_addr`, which Outputs selects. The source memory type follows the index
// in the encoding, but decoding does not need it: the index already counts through the whole list.
constexpr auto kDataMemToWeightMemFields = std::to_array<Field<DW>>({
    FixedOpcode<DW, 12>(k4),
    AccessCount<DW>(),
    AccessList<DW>(&SingleInputList<DW>),
    AccessIndex<&DW::input_addr>("input_addr_index", &SingleInputIndex<DW>),
    Member<&DW::tile_height>("tile_height", kTileHeight),
    Member<&DW::tile_width>("tile_width", kTileWidth),
    Member<&DW::output_stride>("output_stride", kTileWidth),
    Member<&DW::source_mem_type>("source_mem_type", k1),
    Member<&DW::dest_mem_type>("dest_mem_type", k1),
    Member<&DW::transpose>("transpose", k1),
    Member<&DW::dup_out>("dup_out", kDuplicate),
    Decs<DW>(),
    Incs<DW>(),
});

using RC = RunConversion;
// The member is called `signed_` because `signed` is a C++ keyword; the field name has no
// underscore.
constexpr auto kRunConversionFields = std::to_array<Field<RC>>({
    FixedOpcode<RC, 13>(k4),
    AccessCount<RC>(),
    AccessList<RC>(&SingleInputList<RC>),
    Member<&RC::output_stride>("output_stride", kTileWidth),
    Member<&RC::input_height>("input_height", kTileHeight),
    Member<&RC::input_width>("input_width", kTileWidth),
    Member<&RC::input_stride>("input_stride", kTileWidth),
    AccessIndex<&RC::input_addr>("input_addr_index", &SingleInputIndex<RC>),
    Member<&RC::signed_>("signed", k1),
    Member<&RC::bf16_to_i8>("bf16_to_i8", k1),
    Member<&RC::i8_to_bf16>("i8_to_bf16", k1),
    Member<&RC::bcast_dmem>("bcast_dmem", k1),
    Member<&RC::ch_half>("ch_half", k1),
    Member<&RC::dest_mem_type>("dest_mem_type", k1),
    Member<&RC::dup_out>("dup_out", kDuplicate),
    Decs<RC>(),
    Incs<RC>(),
});

// `output_stride` and `dup_out` are not encoded.
using RM = RunMaxBf16;
// Dimensions and stride use the matrix widths, unlike the tile-based runs above. The two reserved
// bits keep the later fields in position.
constexpr auto kRunMaxBf16Fields = std::to_array<Field<RM>>({
    FixedOpcode<RM, 14>(k4),
    AccessCount<RM>(),
    AccessList<RM>(&SingleInputList<RM>),
    AccessIndex<&RM::input_addr>("input_addr_index", &SingleInputIndex<RM>),
    Member<&RM::input_height>("input_height", kMatrixHeight),
    Member<&RM::input_width>("input_width", kMatrixWidth),
    Member<&RM::input_stride>("input_stride", kMatrixHeight),
    Member<&RM::src_mem_type>("src_mem_type", k1),
    Member<&RM::dest_mem_type>("dest_mem_type", k1),
    Zero<RM>("reserved_9", k2),
    Member<&RM::batch>("batch", kMatrixHeight),
    Decs<RM>(),
    Incs<RM>(),
});

// One bit per 4-bit opcode, so the sixteen kinds fill a 16-bit mask: opcode 3 gives 8 and opcode
// 15 gives 32768. The number passed must equal the one in the table's FixedOpcode row; nothing
// here ties the two together.
constexpr uint32_t OpcodeBit(uint32_t code) { return uint32_t{1} << code; }

constexpr Format<BA> kBiasAddSetupFormats[] = {
    {"BiasAddSetupInstructionEncoding", kBiasAddSetupFields, OpcodeBit(0)},
};
constexpr Format<AS> kActivationSetupFormats[] = {
    {"ActivationSetupInstructionEncoding", kActivationSetupFields, OpcodeBit(1)},
};
constexpr Format<RQ> kRequantizeSetupFormats[] = {
    {"RequantizeSetupInstructionEncoding", kRequantizeSetupFields, OpcodeBit(2)},
};
constexpr Format<SS> kScaleSetupFormats[] = {
    {"ScaleSetupInstructionEncoding", kScaleSetupFields, OpcodeBit(4)},
};
// The last entry is the completion function. Without it a decoded record would keep its second
// input among the outputs and a list index in place of the address. The setup formats omit it
// because they have no access list.
constexpr Format<RP> kRunPipelineFormats[] = {
    {"RunPipelineInstructionEncoding", kRunPipelineFields, OpcodeBit(3), nullptr,
     &CompletePipeline<RP>},
};
constexpr Format<RS> kRunScaleFormats[] = {
    {"RunScaleInstructionEncoding", kRunScaleFields, OpcodeBit(5), nullptr,
     &CompleteSingleInput<RS>},
};
constexpr Format<MX> kRunMaxPoolFormats[] = {
    {"RunMaxPoolInstructionEncoding", kRunMaxPoolFields, OpcodeBit(6), nullptr,
     &CompleteSingleInput<MX>},
};
constexpr Format<BB> kBiasAddSetupBf16Formats[] = {
    {"BiasAddSetupBf16InstructionEncoding", kBiasAddSetupBf16Fields, OpcodeBit(7)},
};
constexpr Format<AB> kApproxSetupBf16Formats[] = {
    {"ApproxSetupBf16InstructionEncoding", kApproxSetupBf16Fields, OpcodeBit(8)},
};
constexpr Format<CB> kConversionSetupBf16Formats[] = {
    {"ConversionSetupBf16InstructionEncoding", kConversionSetupBf16Fields, OpcodeBit(9)},
};
constexpr Format<PB> kRunPipelineBf16Formats[] = {
    {"RunPipelineBf16InstructionEncoding", kRunPipelineBf16Fields, OpcodeBit(10), nullptr,
     &CompletePipeline<PB>},
};
// Has its own completion function, since two entries have to leave the list and in a fixed order.
constexpr Format<MP> kMatMulRunPipelineFormats[] = {
    {"MatMulRunPipelineInstructionEncoding", kMatMulRunPipelineFields, OpcodeBit(15), nullptr,
     &CompleteMatMulPipeline},
};
constexpr Format<MB> kRunMaxPoolBf16Formats[] = {
    {"RunMaxPoolBf16InstructionEncoding", kRunMaxPoolBf16Fields, OpcodeBit(11), nullptr,
     &CompleteSingleInput<MB>},
};
constexpr Format<DW> kDataMemToWeightMemFormats[] = {
    {"DataMemToWeightMemInstructionEncoding", kDataMemToWeightMemFields, OpcodeBit(12), nullptr,
     &CompleteSingleInput<DW>},
};
constexpr Format<RC> kRunConversionFormats[] = {
    {"RunConversionInstructionEncoding", kRunConversionFields, OpcodeBit(13), nullptr,
     &CompleteSingleInput<RC>},
};
// The opcode bits do not follow the order of these arrays, so compare each one with its table
// rather than with its neighbours.
constexpr Format<RM> kRunMaxBf16Formats[] = {
    {"RunMaxBf16InstructionEncoding", kRunMaxBf16Fields, OpcodeBit(14), nullptr,
     &CompleteSingleInput<RM>},
};

}  // namespace

// The specializations stand outside the unnamed namespace, because they belong to a template of
// the enclosing one. Each span refers to a constant array with static storage, so it stays valid
// for the whole run. A new instruction kind needs all three parts: a field table, a format array
// and a specialization here.
template <>
std::span<const Format<BiasAddSetup>> FormatsOf<BiasAddSetup>() {
  return kBiasAddSetupFormats;
}
template <>
std::span<const Format<ActivationSetup>> FormatsOf<ActivationSetup>() {
  return kActivationSetupFormats;
}
template <>
std::span<const Format<RequantizeSetup>> FormatsOf<RequantizeSetup>() {
  return kRequantizeSetupFormats;
}
template <>
std::span<const Format<ScaleSetup>> FormatsOf<ScaleSetup>() {
  return kScaleSetupFormats;
}
template <>
std::span<const Format<RunPipeline>> FormatsOf<RunPipeline>() {
  return kRunPipelineFormats;
}
template <>
std::span<const Format<RunScale>> FormatsOf<RunScale>() {
  return kRunScaleFormats;
}
template <>
std::span<const Format<RunMaxPool>> FormatsOf<RunMaxPool>() {
  return kRunMaxPoolFormats;
}
template <>
std::span<const Format<BiasAddSetupBf16>> FormatsOf<BiasAddSetupBf16>() {
  return kBiasAddSetupBf16Formats;
}
template <>
std::span<const Format<ApproxSetupBf16>> FormatsOf<ApproxSetupBf16>() {
  return kApproxSetupBf16Formats;
}
template <>
std::span<const Format<ConversionSetupBf16>> FormatsOf<ConversionSetupBf16>() {
  return kConversionSetupBf16Formats;
}
template <>
std::span<const Format<RunPipelineBf16>> FormatsOf<RunPipelineBf16>() {
  return kRunPipelineBf16Formats;
}
template <>
std::span<const Format<MatMulRunPipeline>> FormatsOf<MatMulRunPipeline>() {
  return kMatMulRunPipelineFormats;
}
template <>
std::span<const Format<RunMaxPoolBf16>> FormatsOf<RunMaxPoolBf16>() {
  return kRunMaxPoolBf16Formats;
}
template <>
std::span<const Format<DataMemToWeightMem>> FormatsOf<DataMemToWeightMem>() {
  return kDataMemToWeightMemFormats;
}
template <>
std::span<const Format<RunConversion>> FormatsOf<RunConversion>() {
  return kRunConversionFormats;
}
template <>
std::span<const Format<RunMaxBf16>> FormatsOf<RunMaxBf16>() {
  return kRunMaxBf16Formats;
}

}  // namespace orvik2c
}  // namespace nyra::axo
