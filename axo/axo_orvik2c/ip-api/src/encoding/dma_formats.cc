// Field tables of the DMA instructions. Opcodes (2 bits): 0 LoadTile, 1 MatMulLoadTile,
// 2 StoreTile, 3 MatMulStoreTile. A load lists its destinations sorted ascending, behind their
// number minus one; a zero depth, local stride or output stride stands for its default.
#include "axo/axo_orvik2c/ip-api/src/encoding/dma_formats.h"

#include <array>

namespace nyra::axo {
// Describes four DMA record types as constexpr field tables and returns them through FormatsOf.
// Each field's width comes from a function of the UnitContext, which picks between the Arch's own
// sizes and fixed reshaper sizes. Getters for depths and strides replace a 0 in the record by a
// default while encoding and leave the record untouched, whereas their setters store whatever was
// written. A decoded record therefore carries the explicit default instead of 0, and encoding it
// again yields the same field values.
inline namespace orvik2c {
namespace {

// The architecture's width on the main IP, a fixed one on the reshaper IP.
template <auto kMember, uint32_t kReshaperBits>
uint32_t MainOr(const UnitContext& c) {
  // Both the Arch member and the reshaper width are template arguments, so each instantiation is
  // an ordinary function that fits WidthFn. For example, kStoreAddr gives 13 on the reshaper and
  // data_mem_addr_bits otherwise.
  return c.arch.is_reshaper ? kReshaperBits : static_cast<uint32_t>(c.arch.*kMember);
}

constexpr WidthFn k1 = &Width<1>;
constexpr WidthFn k2 = &Width<2>;
constexpr WidthFn kBufferOffset = &MainOr<&Arch::data_buffer_offset_bits, 32>;
constexpr WidthFn kPaddedHeight = &MainOr<&Arch::input_height_bits, 7>;
constexpr WidthFn kPaddedWidth = &MainOr<&Arch::input_width_bits, 7>;
// Sized by image_width_bits. It serves the DDR-side stride field of all four records and also
// matmul_y_offset.
constexpr WidthFn kImageHeight = &MainOr<&Arch::image_width_bits, 13>;
constexpr WidthFn kDuplicate = &MainOr<&Arch::channel_group_shift_bits, 2>;
constexpr WidthFn kBufferIndex = &MainOr<&Arch::dma_buffer_index_bits, 2>;
constexpr WidthFn kMatrixHeight = &MainOr<&Arch::matmul_rows_bits, 12>;
constexpr WidthFn kMatrixWidth = &MainOr<&Arch::matmul_cols_bits, 17>;
constexpr WidthFn kStoreAddr = &MainOr<&Arch::data_mem_addr_bits, 13>;
constexpr WidthFn kStoreDepth = &MainOr<&Arch::channels_bits, 6>;

uint32_t Targets(const UnitContext& c) { return static_cast<uint32_t>(c.arch.num_data_targets); }
// Wide enough for the destination count less one: with 4 targets the field has 2 bits, and 1 to 4
// destinations are written as 0 to 3.
uint32_t TargetCountBits(const UnitContext& c) {
  return static_cast<uint32_t>(Log2Up(c.arch.num_data_targets));
}
// A width function sees only the context, not the record, and dest_mem_type comes later in the
// layout than the addresses. So weight_load has to match the record's dest_mem_type, or the
// addresses are sized for the other memory.
uint32_t LoadAddrBits(const UnitContext& c) {
  if (!c.arch.is_reshaper) return static_cast<uint32_t>(c.arch.data_mem_addr_bits);
  return c.weight_load ? 12 : 13;
}
// Weight loads on the reshaper need the extra bit because their default depth is doubled. With 32
// channels that default is 64, which takes 7 bits, while 32 fits in 6.
uint32_t LoadDepthBits(const UnitContext& c) {
  if (!c.arch.is_reshaper) return static_cast<uint32_t>(c.arch.channels_bits);
  return c.weight_load ? 7 : 6;
}

// The reshaper IP loads weights two channel blocks deep.
uint32_t LoadTileDepth(const LoadTile& r, const UnitContext& c) {
  // An explicit depth wins, even for weights on the reshaper; the doubling below applies only to
  // the default. With 16 channels, a depth of 0 becomes 32 for such a load and 16 for any other.
  if (r.tile_depth != 0) return r.tile_depth;
  const auto channels = static_cast<uint32_t>(c.arch.channels);
  return c.arch.is_reshaper && r.dest_mem_type == MemType::WeightMem ? 2 * channels : channels;
}
// Unlike a load, a store has one default, the channel count, whatever its src_mem_type or the IP.
uint32_t StoreTileDepth(const StoreTile& r, const UnitContext& c) {
  return r.tile_depth != 0 ? r.tile_depth : static_cast<uint32_t>(c.arch.channels);
}
// A stride of 0 means rows lie back to back: a tile_width of 20 is written as a stride of 20. Both
// fields use kPaddedWidth, so the default fits whenever the width does.
template <typename R>
uint32_t LocalStride(const R& r, const UnitContext&) {
  return r.local_stride != 0 ? r.local_stride : r.tile_width;
}
// The default is the matrix height, not its width. With an input_height of 48 and an output_stride
// of 0, 48 is written, in a field as wide as that of the height.
uint32_t LoadOutputStride(const MatMulLoadTile& r, const UnitContext&) {
  return r.output_stride != 0 ? r.output_stride : r.input_height;
}
uint32_t StoreOutputStride(const MatMulStoreTile& r, const UnitContext&) {
  return r.output_stride != 0 ? r.output_stride : r.height;
}

// A plain member store, used as the setter for fields whose getter fills in a default. No setter
// maps a default back to 0.
template <auto kMember>
constexpr auto kSet = &field_table::SetMember<kMember>;

using L = LoadTile;

// The count precedes the addresses because it tells how many of them are meant. Sorting drops the
// record's own order: destinations {9, 3} are written as count 1, then 3 and 9.
constexpr auto kLoadTileFields = std::to_array<Field<L>>({
    FixedOpcode<L, 0>(k2),
    Count<L>("local_addr_count", &TargetCountBits),
    SortedList<&L::local_addr>("local_addr", &LoadAddrBits, &Targets),
    Member<&L::ddr_offset>("ddr_offset", kBufferOffset),
    Member<&L::tile_height>("tile_height", kPaddedHeight),
    Member<&L::tile_width>("tile_width", kPaddedWidth),
    Computed<L>("tile_depth", &LoadDepthBits, &LoadTileDepth, kSet<&L::tile_depth>),
    Computed<L>("local_stride", kPaddedWidth, &LocalStride<L>, kSet<&L::local_stride>),
    Member<&L::stride>("stride", kImageHeight),
    Member<&L::duplicate>("duplicate", kDuplicate),
    Member<&L::fp32_to_bf16_en>("fp32_to_bf16_en", k1),
    Member<&L::ch_half>("ch_half", k1),
    Member<&L::ch_half_zero>("ch_half_zero", k1),
    Member<&L::dest_mem_type>("dest_mem_type", k1),
    Member<&L::load_idx>("load_idx", kBufferIndex),
    Member<&L::saturate_fp32_to_bf16>("saturate_fp32_to_bf16", k1),
    Decs<L>(),
    Incs<L>(),
});

using ML = MatMulLoadTile;

constexpr auto kMatMulLoadTileFields = std::to_array<Field<ML>>({
    FixedOpcode<ML, 1>(k2),
    Count<ML>("local_addr_count", &TargetCountBits),
    SortedList<&ML::local_addr>("local_addr", &LoadAddrBits, &Targets),
    Member<&ML::ddr_offset>("ddr_offset", kBufferOffset),
    Member<&ML::input_height>("input_height", kMatrixHeight),
    Member<&ML::input_width>("input_width", kMatrixWidth),
    Computed<ML>("output_stride", kMatrixHeight, &LoadOutputStride, kSet<&ML::output_stride>),
    Member<&ML::input_stride>("input_stride", kImageHeight),
    Member<&ML::matmul_y_offset>("matmul_y_offset", kImageHeight),
    Member<&ML::fp32_to_bf16_en>("fp32_to_bf16_en", k1),
    Member<&ML::dest_mem_type>("dest_mem_type", k1),
    Member<&ML::load_idx>("load_idx", kBufferIndex),
    Member<&ML::saturate_fp32_to_bf16>("saturate_fp32_to_bf16", k1),
    Decs<ML>(),
    Incs<ML>(),
});

using S = StoreTile;

// A store has a single local address, so a reserved bit follows the opcode where a load has its
// destination count. The address width is kStoreAddr, which does not depend on weight_load.
constexpr auto kStoreTileFields = std::to_array<Field<S>>({
    FixedOpcode<S, 2>(k2),
    Zero<S>("reserved_1", k1),
    Member<&S::local_addr>("local_addr", kStoreAddr),
    Member<&S::ddr_offset>("ddr_offset", kBufferOffset),
    Member<&S::tile_height>("tile_height", kPaddedHeight),
    Member<&S::tile_width>("tile_width", kPaddedWidth),
    Computed<S>("tile_depth", kStoreDepth, &StoreTileDepth, kSet<&S::tile_depth>),
    Computed<S>("local_stride", kPaddedWidth, &LocalStride<S>, kSet<&S::local_stride>),
    Member<&S::stride>("stride", kImageHeight),
    Member<&S::signal_done>("signal_done", k1),
    Member<&S::ch_half>("ch_half", k1),
    Member<&S::src_mem_type>("src_mem_type", k1),
    Member<&S::bf16_to_fp32_en>("bf16_to_fp32_en", k1),
    Member<&S::store_idx>("store_idx", kBufferIndex),
    Decs<S>(),
    Incs<S>(),
});

using MS = MatMulStoreTile;

// `signal_done` is not encoded.
constexpr auto kMatMulStoreTileFields = std::to_array<Field<MS>>({
    FixedOpcode<MS, 3>(k2),
    Zero<MS>("reserved_1", k1),
    Member<&MS::local_addr>("local_addr", kStoreAddr),
    Member<&MS::ddr_offset>("ddr_offset", kBufferOffset),
    Member<&MS::height>("height", kMatrixHeight),
    Member<&MS::width>("width", kMatrixWidth),
    Computed<MS>("output_stride", kMatrixHeight, &StoreOutputStride, kSet<&MS::output_stride>),
    Member<&MS::input_stride>("input_stride", kImageHeight),
    Member<&MS::matmul_y_offset>("matmul_y_offset", kImageHeight),
    Zero<MS>("reserved_9", k1),
    Member<&MS::bf16_to_fp32_en>("bf16_to_fp32_en", k1),
    Member<&MS::src_mem_type>("src_mem_type", k1),
    Member<&MS::store_idx>("store_idx", kBufferIndex),
    Decs<MS>(),
    Incs<MS>(),
});

// Each mask has the one bit of the opcode fixed in its table, and the two must be changed
// together. The four masks 1, 2, 4 and 8 use up all values of a 2-bit opcode, so a fifth record
// would need a wider opcode field.
constexpr Format<L> kLoadTileFormats[] = {
    {"LoadTileInstructionEncoding", kLoadTileFields, uint32_t{1} << 0},
};
constexpr Format<ML> kMatMulLoadTileFormats[] = {
    {"MatMulLoadTileInstructionEncoding", kMatMulLoadTileFields, uint32_t{1} << 1},
};
constexpr Format<S> kStoreTileFormats[] = {
    {"StoreTileInstructionEncoding", kStoreTileFields, uint32_t{1} << 2},
};
constexpr Format<MS> kMatMulStoreTileFormats[] = {
    {"MatMulStoreTileInstructionEncoding", kMatMulStoreTileFields, uint32_t{1} << 3},
};

}  // namespace

// The spans point at the constexpr arrays above, which live as long as the program, so callers may
// keep them.
template <>
std::span<const Format<LoadTile>> FormatsOf<LoadTile>() {
  return kLoadTileFormats;
}
template <>
std::span<const Format<MatMulLoadTile>> FormatsOf<MatMulLoadTile>() {
  return kMatMulLoadTileFormats;
}
template <>
std::span<const Format<StoreTile>> FormatsOf<StoreTile>() {
  return kStoreTileFormats;
}
template <>
std::span<const Format<MatMulStoreTile>> FormatsOf<MatMulStoreTile>() {
  return kMatMulStoreTileFormats;
}

}  // namespace orvik2c
}  // namespace nyra::axo
