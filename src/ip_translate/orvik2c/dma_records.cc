// Matrix load and store records shared by the orvik2c translators.
#include "ip_translate/orvik2c/dma_records.h"

#include <cstdint>
#include <vector>

namespace nyra::compile {
// Turns virtual matrix load, matrix store and weight load instructions into DMA records, resolving
// each buffer to a local address through its placement. The two matrix loads share one template
// for their common members, then each sets its own destination memory. The weight load and the
// store fill their records directly. No state is kept between calls, so a record depends only on
// the arguments.
inline namespace orvik2c {
namespace {

// The address of `dest`, then of each duplicate, each plus `offset`.
template <typename Kind>
axo::AddressList Addresses(const BufferPlacement& buffers, const buffer::Buffer<Kind>& dest,
                           const std::vector<buffer::Buffer<Kind>>& duplicates, int64_t offset) {
  axo::AddressList list;
  list.reserve(duplicates.size() + 1);
  // The destination goes in first, so the list is never empty and index 0 is the primary copy. The
  // offset is added before the cast, which keeps only the low 32 bits of the sum.
  list.push_back(static_cast<uint32_t>(PlacedAddress(buffers, dest) + offset));
  for (const auto& d : duplicates) {
    list.push_back(static_cast<uint32_t>(PlacedAddress(buffers, d) + offset));
  }
  return list;
}

// The members a matrix load of data and of weights share.
template <typename Load>
axo::MatMulLoadTile MatrixLoad(const Load& n, uint32_t input_stride, uint32_t output_stride,
                               const BufferPlacement& buffers) {
  axo::MatMulLoadTile r;
  // Each copy gets the same subtile offset: with offset 0x40, copies placed at 0x100 and 0x300
  // give 0x140 and 0x340.
  r.local_addr = Addresses(buffers, n.dest, n.duplicates, n.subtile_offset);
  r.ddr_offset = static_cast<uint32_t>(n.addr);
  r.input_height = n.th;
  r.input_width = n.tw;
  // The strides come in as arguments because the two instruction kinds name these members
  // differently.
  r.input_stride = input_stride;
  r.output_stride = output_stride;
  r.matmul_y_offset = n.y_offset;
  r.load_idx = n.src_mem_type == instructions::ExtMemType::ExtDataBuf
                   ? axo::ExtMemType::ExtDataBuf
                   : axo::ExtMemType::ExtParamBuf;
  r.fp32_to_bf16_en = n.fp32_to_bf16;
  // Set even when the conversion itself is off.
  r.saturate_fp32_to_bf16 = true;
  return r;
}

}  // namespace

axo::MatMulLoadTile MatMulLoadTileRecord(const instructions::MatMulLoadTile& n,
                                         const BufferPlacement& buffers) {
  axo::MatMulLoadTile r = MatrixLoad(n, n.in_stride, n.out_stride, buffers);
  r.dest_mem_type = axo::MemType::DataMem;
  return r;
}

axo::MatMulLoadTile MatMulLoadWeightRecord(const instructions::MatMulLoadWeight& n,
                                           const BufferPlacement& buffers) {
  axo::MatMulLoadTile r = MatrixLoad(n, n.input_stride, n.output_stride, buffers);
  r.dest_mem_type = axo::MemType::WeightMem;
  return r;
}

axo::MatMulLoadTile LoadWeightRecord(const instructions::LoadWeight& n,
                                     const BufferPlacement& buffers, const Arch& arch) {
  axo::MatMulLoadTile r;
  // Offset 0 makes each copy start at its placed address.
  r.local_addr = Addresses(buffers, n.dest, n.duplicates, 0);
  r.ddr_offset = static_cast<uint32_t>(n.buff_addr);
  // A count of 8 with 64 channels gives height 8 and width 64.
  r.input_height = static_cast<uint32_t>(n.count);
  r.input_width = static_cast<uint32_t>(arch.channels);
  r.input_stride = 1;
  r.output_stride = 1;
  r.matmul_y_offset = 0;
  r.dest_mem_type = axo::MemType::WeightMem;
  r.load_idx = axo::ExtMemType::ExtParamBuf;
  r.fp32_to_bf16_en = false;
  r.saturate_fp32_to_bf16 = true;
  return r;
}

axo::MatMulStoreTile MatMulStoreTileRecord(const instructions::MatMulStoreTile& n,
                                           const BufferPlacement& buffers) {
  axo::MatMulStoreTile r;
  // A store reads from one buffer, so it has a single address where the loads have a list.
  r.local_addr = static_cast<uint32_t>(PlacedAddress(buffers, n.databuf) + n.subtile_offset);
  r.ddr_offset = static_cast<uint32_t>(n.bufferAddr);
  r.height = static_cast<uint32_t>(n.h);
  r.width = static_cast<uint32_t>(n.w);
  r.input_stride = static_cast<uint32_t>(n.istride);
  r.output_stride = static_cast<uint32_t>(n.ostride);
  r.matmul_y_offset = static_cast<uint32_t>(n.y_offset);
  r.signal_done = false;
  r.bf16_to_fp32_en = n.bf16_to_fp32;
  r.src_mem_type = axo::MemType::DataMem;
  // The target is fixed to the data buffer, whereas MatrixLoad picks its external buffer from the
  // instruction.
  r.store_idx = axo::ExtMemType::ExtDataBuf;
  return r;
}

}  // namespace orvik2c
}  // namespace nyra::compile
