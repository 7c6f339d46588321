// Field tables of the convolution-unit instructions. Opcodes (3 bits): 0 Convolution, 2
// transposed Convolution, 6 small-channel Convolution, 1 DepthwiseConv, 5 fast
// DepthwiseConv, 3 MatMul, 4 DataMemToAccMem. Field 1 is the group slot everywhere.
#include "axo/axo_orvik2c/ip-api/src/encoding/conv_unit_formats.h"

#include <array>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

namespace nyra::axo {
// Builds constexpr field tables for four record types and hands them out as spans through the
// FormatsOf specializations at the end. A table lists its fields in layout order, each with a
// width function and, where the value is not a plain member, a getter and setter pair. Widths,
// group slots and opcodes are worked out from the UnitContext and the record when a field is used,
// so the same tables serve any Arch. The formats then tie a table to the opcodes it covers and,
// for Convolution, to a predicate on the record. Reordering table entries changes the layout.
inline namespace orvik2c {
namespace {

// Widths are functions of the UnitContext, not numbers. That lets the tables be compile-time
// constants although most field sizes are known only once an Arch is given.
constexpr WidthFn k1 = &Width<1>;
constexpr WidthFn k2 = &Width<2>;
constexpr WidthFn k3 = &Width<3>;
constexpr WidthFn k8 = &Width<8>;
constexpr WidthFn kAWidth = &ArchWidth<&Arch::a_width>;
constexpr WidthFn kChain = &ArchWidth<&Arch::chain_position_bits>;
constexpr WidthFn kConvAcc = &ArchWidth<&Arch::conv_acc_addr_bits>;
constexpr WidthFn kDataAddr = &ArchWidth<&Arch::data_mem_addr_bits>;
constexpr WidthFn kWeightAddr = &ArchWidth<&Arch::weight_mem_addr_bits>;
constexpr WidthFn kPaddedHeight = &ArchWidth<&Arch::input_height_bits>;
constexpr WidthFn kPaddedWidth = &ArchWidth<&Arch::input_width_bits>;
constexpr WidthFn kTileWidth = &ArchWidth<&Arch::tile_width_bits>;
constexpr WidthFn kPad = &ArchWidth<&Arch::pad_bits>;
constexpr WidthFn kKernel = &ArchWidth<&Arch::kernel_side_bits>;
constexpr WidthFn kStride = &ArchWidth<&Arch::stride_bits>;
constexpr WidthFn kMatrixHeight = &ArchWidth<&Arch::matmul_rows_bits>;
constexpr WidthFn kMatrixWidth = &ArchWidth<&Arch::matmul_cols_bits>;
constexpr WidthFn kMatrixStride = &ArchWidth<&Arch::bank_rows_bits>;

// One bit narrower than a full channel count: with channels_bits at 6 the two small-channel fields
// get 5 bits each. The subtraction is unsigned, so channels_bits must be at least 1.
uint32_t SmallChannelBits(const UnitContext& c) {
  return static_cast<uint32_t>(c.arch.channels_bits) - 1;
}

// The unit's own slot in its reduction chain, for records that name no lock group.
uint32_t UnitChainSlot(const UnitContext& c, std::string_view kind) {
  // Must run before the modulo below: a length of 0 would divide by zero, and a negative one would
  // become a huge divisor after the cast.
  if (c.arch.reduction_chain_length < 1) {
    std::ostringstream os;
    os << kind << " on " << c.unit << " takes its group slot from the unit index, but "
       << "reduction_chain_length is " << c.arch.reduction_chain_length;
    throw std::runtime_error(os.str());
  }
  // Wraps the unit index into 0 to length - 1. With a chain length of 4, unit 6 gets slot 2 and
  // unit 3 gets slot 3.
  return c.unit.index % static_cast<uint32_t>(c.arch.reduction_chain_length);
}

// A lock group of -1 (none) becomes the unit's chain slot; any other group is written as is.
template <typename R>
uint32_t GroupSlot(const R& r, const UnitContext& c) {
  // Only -1 is treated as "none". The cast below does no range check, so other negative groups
  // would turn into very large values.
  if (r.lock_group == -1) return UnitChainSlot(c, R::kName);
  return static_cast<uint32_t>(r.lock_group);
}
// Decoding stores the slot that was written, so "none" does not survive a round trip. With a chain
// length of 4, a record on unit 6 with lock_group -1 is written as 2 and read back as group 2.
// Encoding that record again gives the same slot.
template <typename R>
void SetLockGroup(R& r, uint32_t v, const UnitContext&) {
  r.lock_group = static_cast<int32_t>(v);
}

// A depthwise convolution runs on the depthwise unit, which has slot 0, where the IP has one.
uint32_t DepthwiseGroupSlot(const DepthwiseConv&, const UnitContext& c) {
  // Returning here also skips the chain length check, so an Arch with a depthwise unit may have a
  // reduction_chain_length of 0 without this field throwing.
  if (c.arch.depthwise_conv_unit_count != 0) return 0;
  // Without a depthwise unit the slot follows the same index rule as a lock group of -1. The
  // record is not consulted, and the table gives this field no setter.
  return UnitChainSlot(c, DepthwiseConv::kName);
}

uint32_t ConvOpcode(const Convolution& r, const UnitContext&) { return r.is_transposed ? 2 : 0; }
// Only 2 sets the flag; the format using this setter lists opcodes 0 and 2. The setter leaves
// is_small as it finds it.
void SetConvOpcode(Convolution& r, uint32_t v, const UnitContext&) { r.is_transposed = v == 2; }
uint32_t SmallConvOpcode(const Convolution&, const UnitContext&) { return 6; }
// The opcode value is ignored because this format has just one, 6. Reading it is what marks the
// record as small; is_transposed has no part in this opcode.
void SetSmallConvOpcode(Convolution& r, uint32_t, const UnitContext&) { r.is_small = true; }
uint32_t DepthwiseOpcode(const DepthwiseConv& r, const UnitContext&) { return r.is_fast ? 5 : 1; }
void SetDepthwiseOpcode(DepthwiseConv& r, uint32_t v, const UnitContext&) { r.is_fast = v == 5; }

// These two predicates are exact complements, so a Convolution matches one of its two formats and
// never both.
bool IsSmall(const Convolution& r) { return r.is_small; }
bool IsNotSmall(const Convolution& r) { return !r.is_small; }

// Turns a list of opcodes into a bit mask with bit n set for opcode n: {0, 2} gives 5 and {1, 5}
// gives 34. Codes must stay below 32 for the shift to be defined; three-bit opcodes reach 7 at
// most.
constexpr uint32_t Opcodes(std::initializer_list<uint32_t> codes) {
  uint32_t mask = 0;
  for (uint32_t code : codes) mask |= uint32_t{1} << code;
  return mask;
}

using C = Convolution;

// Fields 1 to 27 of both Convolution formats.
constexpr auto kConvBody = std::to_array<Field<C>>({
    Computed<C>("group", kChain, &GroupSlot<C>, &SetLockGroup<C>),
    Member<&C::output_addr>("output_addr", kConvAcc),
    Member<&C::output_height>("output_height", kPaddedHeight),
    Member<&C::output_width>("output_width", kPaddedWidth),
    Member<&C::input_addr>("input_addr", kDataAddr),
    Member<&C::data_lock_order>("data_lock_order", kChain),
    MemberMinusOne<&C::data_lock_count>("data_lock_count_minus_one", kChain),
    Member<&C::input_height>("input_height", kPaddedHeight),
    Member<&C::input_width>("input_width", kPaddedWidth),
    Member<&C::input_stride>("input_stride", kTileWidth),
    Member<&C::top_pad>("top_pad", kPad),
    Member<&C::left_pad>("left_pad", kPad),
    Member<&C::weight_addr>("weight_addr", kWeightAddr),
    Member<&C::weight_lock_order>("weight_lock_order", kChain),
    MemberMinusOne<&C::weight_lock_count>("weight_lock_count_minus_one", kChain),
    Member<&C::kernel_height>("kernel_height", kKernel),
    Member<&C::kernel_width>("kernel_width", kKernel),
    Member<&C::y_stride>("y_stride", kStride),
    Member<&C::x_stride>("x_stride", kStride),
    Member<&C::accumulate>("accumulate", k1),
    Member<&C::zero_point>("zero_point", kAWidth),
    Member<&C::signed_input>("signed_input", k1),
    Member<&C::wait_for_idle>("wait_for_idle", k1),
    Member<&C::chain_position>("chain_position", k2),
    Member<&C::reduct_mode>("reduct_mode", k2),
    Member<&C::reduct_sync_fix>("reduct_sync_fix", kChain),
    Member<&C::bfloat>("bfloat", k1),
});

// Kept apart from kConvBody so that the small-channel format can put two fields between them. As a
// result pack_mode is field 28 in the ordinary format and field 30 in the small-channel one.
constexpr auto kConvTail = std::to_array<Field<C>>({
    Member<&C::pack_mode>("pack_mode", k2),
    Member<&C::pack_is_aligned>("pack_is_aligned", k1),
    Member<&C::pack_block_info>("pack_block_info", k8),
    Decs<C>(),
    Incs<C>(),
});

// The argument order of Concat is the field order: opcode as field 0, the body as 1 to 27, then
// the tail. Lock counts in the body are stored less one, so with a 2-bit kChain the counts 1 to 4
// are written as 0 to 3, and a count of 0 does not fit that scheme.
constexpr auto kConvFields = Concat(
    std::to_array<Field<C>>({Opcode<C>(k3, &ConvOpcode, &SetConvOpcode)}), kConvBody, kConvTail);

// Shares body and tail with kConvFields, so a change to either shared table moves both layouts.
// Only the opcode functions and the fields small_ch_in and small_ch_out differ.
constexpr auto kConvSmallChFields = Concat(
    std::to_array<Field<C>>({Opcode<C>(k3, &SmallConvOpcode, &SetSmallConvOpcode)}), kConvBody,
    std::to_array<Field<C>>({
        Member<&C::small_ch_in>("small_ch_in", &SmallChannelBits),
        Member<&C::small_ch_out>("small_ch_out", &SmallChannelBits),
    }),
    kConvTail);

using D = DepthwiseConv;

// The widths of Convolution fields 0 to 27; the lock and chain fields are kept 0.
constexpr auto kDepthwiseFields = std::to_array<Field<D>>({
    Opcode<D>(k3, &DepthwiseOpcode, &SetDepthwiseOpcode),
    Computed<D>("group", kChain, &DepthwiseGroupSlot, nullptr),
    Member<&D::output_addr>("output_addr", kConvAcc),
    Member<&D::output_height>("output_height", kPaddedHeight),
    Member<&D::output_width>("output_width", kPaddedWidth),
    Member<&D::input_addr>("input_addr", kDataAddr),
    Zero<D>("reserved_6", kChain),
    Zero<D>("reserved_7", kChain),
    Member<&D::input_height>("input_height", kPaddedHeight),
    Member<&D::input_width>("input_width", kPaddedWidth),
    Member<&D::input_stride>("input_stride", kTileWidth),
    Member<&D::top_pad>("top_pad", kPad),
    Member<&D::left_pad>("left_pad", kPad),
    Member<&D::weight_addr>("weight_addr", kWeightAddr),
    Zero<D>("reserved_14", kChain),
    Zero<D>("reserved_15", kChain),
    Member<&D::kernel_height>("kernel_height", kKernel),
    Member<&D::kernel_width>("kernel_width", kKernel),
    Member<&D::y_stride>("y_stride", kStride),
    Member<&D::x_stride>("x_stride", kStride),
    Member<&D::accumulate>("accumulate", k1),
    Member<&D::zero_point>("zero_point", kAWidth),
    Member<&D::signed_input>("signed_input", k1),
    Member<&D::wait_for_idle>("wait_for_idle", k1),
    Zero<D>("reserved_24", k2),
    Zero<D>("reserved_25", k2),
    Zero<D>("reserved_26", kChain),
    Member<&D::bfloat>("bfloat", k1),
    Decs<D>(),
    Incs<D>(),
});

using M = MatMul;

// Note which limits apply: out_width and batch are sized by matmul_rows_bits, like input_height,
// and only input_width uses matmul_cols_bits. Both strides take their width from bank_rows_bits.
constexpr auto kMatMulFields = std::to_array<Field<M>>({
    FixedOpcode<M, 3>(k3),
    Computed<M>("group", kChain, &GroupSlot<M>, &SetLockGroup<M>),
    Member<&M::output_addr>("output_addr", kConvAcc),
    Member<&M::input_addr>("input_addr", kDataAddr),
    Member<&M::data_lock_order>("data_lock_order", kChain),
    MemberMinusOne<&M::data_lock_count>("data_lock_count_minus_one", kChain),
    Member<&M::input_height>("input_height", kMatrixHeight),
    Member<&M::input_width>("input_width", kMatrixWidth),
    Member<&M::input_stride>("input_stride", kMatrixStride),
    Member<&M::weight_addr>("weight_addr", kWeightAddr),
    Member<&M::out_width>("out_width", kMatrixHeight),
    Member<&M::weight_stride>("weight_stride", kMatrixStride),
    Member<&M::weight_lock_order>("weight_lock_order", kChain),
    MemberMinusOne<&M::weight_lock_count>("weight_lock_count_minus_one", kChain),
    Member<&M::accumulate>("accumulate", k1),
    Member<&M::signed_input>("signed_input", k1),
    Member<&M::wait_for_idle>("wait_for_idle", k1),
    Member<&M::chain_position>("chain_position", k2),
    Member<&M::reduct_mode>("reduct_mode", k2),
    Member<&M::reduct_sync_fix>("reduct_sync_fix", kChain),
    Member<&M::bfloat>("bfloat", k1),
    Member<&M::batch>("batch", kMatrixHeight),
    Member<&M::batch_broadcast_weight>("batch_broadcast_weight", k1),
    Member<&M::batch_broadcast_input>("batch_broadcast_input", k1),
    Member<&M::pack_mode>("pack_mode", k2),
    Member<&M::pack_is_aligned>("pack_is_aligned", k1),
    Member<&M::pack_block_info>("pack_block_info", k8),
    Decs<M>(),
    Incs<M>(),
});

using A = DataMemToAccMem;

// `ch_half` is not encoded.
constexpr auto kDataMemToAccMemFields = std::to_array<Field<A>>({
    FixedOpcode<A, 4>(k3),
    Computed<A>("group", kChain, &GroupSlot<A>, &SetLockGroup<A>),
    Member<&A::output_addr>("output_addr", kConvAcc),
    Member<&A::input_addr>("input_addr", kDataAddr),
    Member<&A::data_lock_order>("data_lock_order", kChain),
    MemberMinusOne<&A::data_lock_count>("data_lock_count_minus_one", kChain),
    Member<&A::input_height>("input_height", kPaddedHeight),
    Member<&A::input_width>("input_width", kPaddedWidth),
    Zero<A>("reserved_8", kTileWidth),
    Zero<A>("reserved_9", k1),
    Zero<A>("reserved_10", k1),
    Member<&A::wait_for_idle>("wait_for_idle", k1),
    Zero<A>("reserved_12", k1),
    Decs<A>(),
    Incs<A>(),
});

// Convolution is the one record here with two formats. The predicate tells them apart by the
// record, the mask by the opcode. Across all four format arrays the masks are disjoint and cover
// opcodes 0 to 6, leaving 7 unclaimed; a new format must not reuse a listed opcode.
constexpr Format<C> kConvFormats[] = {
    {"ConvInstructionEncoding", kConvFields, Opcodes({0, 2}), &IsNotSmall},
    {"ConvSmallChInstructionEncoding", kConvSmallChFields, Opcodes({6}), &IsSmall},
};
// One format covers both opcodes, since is_fast changes the opcode and not the layout. No
// predicate is given because there is no second format to choose.
constexpr Format<D> kDepthwiseFormats[] = {
    {"DepthwiseConvInstructionEncoding", kDepthwiseFields, Opcodes({1, 5})},
};
constexpr Format<M> kMatMulFormats[] = {
    {"MatMulInstructionEncoding", kMatMulFields, Opcodes({3})},
};
// The mask has to agree with the opcode fixed in field 0 of the table: FixedOpcode 4 there, bit 4
// (value 16) here.
constexpr Format<A> kDataMemToAccMemFormats[] = {
    {"DataMemToAccMemInstructionEncoding", kDataMemToAccMemFields, Opcodes({4})},
};

}  // namespace

// The arrays have static storage duration, so the returned spans stay valid for the whole program.
// Each span takes its length from the array type, so adding a format to an array needs no change
// here.
template <>
std::span<const Format<Convolution>> FormatsOf<Convolution>() {
  return kConvFormats;
}
template <>
std::span<const Format<DepthwiseConv>> FormatsOf<DepthwiseConv>() {
  return kDepthwiseFormats;
}
template <>
std::span<const Format<MatMul>> FormatsOf<MatMul>() {
  return kMatMulFormats;
}
template <>
std::span<const Format<DataMemToAccMem>> FormatsOf<DataMemToAccMem>() {
  return kDataMemToAccMemFormats;
}

}  // namespace orvik2c
}  // namespace nyra::axo
