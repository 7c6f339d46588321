// Tile moves. Address arithmetic is unsigned 32-bit; traced addresses are offsets from the
// instruction's local address.
#include "ip_translate/orvik_2c/tile_move_execute.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "brain_float/brain_float16_math.h"
#include "ip_translate/orvik_2c/reference_index.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
namespace {

using Target = DumpTransaction::MemTarget;

constexpr const char* kMismatch = "Output mismatch found during execution";

// Little-endian whatever the host's byte order, and without an alignment need: bytes 00 00 80 3F
// give 0x3F800000, which is 1.0f.
float FloatOf(const uint8_t* bytes) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// The inverse of FloatOf. Each byte is bounds-checked, so a value that straddles the end of ext
// throws std::out_of_range with its leading bytes already written.
void PutFloat(std::vector<uint8_t>& ext, uint32_t at, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  for (uint32_t i = 0; i < 4; ++i) ext.at(at + i) = static_cast<uint8_t>(bits >> (8 * i));
}

float Widen(uint8_t lo, uint8_t hi) {
  return static_cast<float>(brain_float::bf16::FromRaw(static_cast<uint16_t>(hi << 8 | lo)));
}

// The reference tensor of a location; an element that its shape does not cover is refused.
class Reference {
 public:
  // Throws std::out_of_range if either map lacks the tensor. References and a pointer into the
  // arguments are kept, so these must outlive the object; id_ is declared first because the other
  // initialisers look up by it.
  Reference(const ReferenceBuffers& buffers, const ReferenceShapes& shapes,
            const debug::Location& location)
      : id_(location.tensor.id),
        bytes_(static_cast<const uint8_t*>(buffers.at(id_))),
        shape_(shapes.at(id_)),
        channels_(shape_.at(1)) {}

  int32_t channels() const { return channels_; }

  // `size` bytes at byte index `idx` of a tensor of `size`-byte elements.
  const uint8_t* At(int32_t idx, int32_t size) const {
    // In 64 bits, so neither the tensor's byte size nor the end of the read wraps. With 10
    // elements of 4 bytes the end is 40: index 36 passes, 37 throws.
    const int64_t end = int64_t{shape_.size} * size;
    if (idx < 0 || idx + int64_t{size} > end) {
      throw std::out_of_range("reference index " + std::to_string(idx) + " outside tensor '" + id_ +
                              "' of " + std::to_string(shape_.size) + " elements");
    }
    return bytes_ + idx;
  }

 private:
  const std::string& id_;
  const uint8_t* bytes_;
  const ir::Shape& shape_;
  int32_t channels_;
};

}  // namespace

// Walks the tile pixel by pixel, putting byte n of a pixel into lane n, or each fp32 value as bf16
// into a pair of lanes. Source values are compared with the reference tensor before they are
// stored, so a mismatch leaves the earlier part of the tile in data_mem and log.
void ExecuteLoadTile(axo::LoadTile instr, DumpTransaction& log, const std::vector<uint8_t>& ext,
                     DataMemory& data_mem, const ReferenceBuffers& buffers,
                     const debug::Location& location, const ReferenceShapes& shapes, int channels,
                     int data_row_merge) {
  if (static_cast<int32_t>(instr.dest_mem_type) != 0) {
    throw std::runtime_error(
        "LoadTile simulation model currently only supports loads from DataMem.");
  }
  // A local stride of 0 means packed rows: width 4 puts y=2, x=1 at offset 9, while a stride of 6
  // puts it at 13.
  const uint32_t step = instr.local_stride != 0 ? instr.local_stride : instr.tile_width;
  const uint32_t depth = instr.tile_depth;
  const bool check = !buffers.empty() && !location.skip_ref_check;
  const std::string& id = location.tensor.id;
  const int32_t start = GetOutputTileStartOffset(location, static_cast<int32_t>(depth));
  const auto lanes = static_cast<uint32_t>(channels);
  int64_t compared = 0;
  // The bf16 bytes of one pixel, reused.
  const uint32_t quarter = channels >= 4 ? lanes / 4 : 0;
  std::vector<uint8_t> lo(quarter);
  std::vector<uint8_t> hi(quarter);
  std::vector<uint8_t> pixel(instr.fp32_to_bf16_en ? lanes : 0);
  // Looked up at the first comparison.
  std::optional<Reference> reference;
  const auto ref_of = [&]() -> const Reference& {
    if (!reference) reference.emplace(buffers, shapes, location);
    return *reference;
  };

  for (uint32_t y = 0; y < instr.tile_height; ++y) {
    for (uint32_t x = 0; x < instr.tile_width; ++x) {
      const uint32_t off = y * step + x;
      // stride counts pixels and depth bytes: stride 10, depth 32 and ddr_offset 100 put y=1, x=2
      // at (10 + 2) * 32 + 100 = 484.
      const uint32_t base = (y * instr.stride + x) * depth + instr.ddr_offset;
      if (!instr.fp32_to_bf16_en) {
        for (uint32_t n = 0; n < lanes; ++n) {
          // With duplicate set, lanes repeat the first data_row_merge bytes: for 16, lane 17 takes
          // byte 1. Positions past depth become 0 without reading ext.
          const uint32_t s = instr.duplicate != 0 ? n % static_cast<uint32_t>(data_row_merge) : n;
          const uint8_t value = s < depth ? ext.at(base + s) : 0;
          if (n < depth && check) {
            const Reference& ref = ref_of();
            const uint8_t loaded = ext.at(base + s);
            // A pane covers `channels` consecutive channels, and those past the tensor's own have
            // no reference to compare. With 64 lanes and 100 channels, pane 1 compares n = 0 to
            // 35.
            if (static_cast<int64_t>(lanes) * location.pane + n < ref.channels()) {
              const int32_t idx = GetIndex(
                  start, static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(n),
                  static_cast<int32_t>(instr.stride), static_cast<int32_t>(depth));
              const uint8_t want = *ref.At(idx, 1);
              if (want != loaded) {
                std::cerr << "Output mismatch at " << compared << ", reference: " << int{want}
                          << ", got: " << int{loaded} << "\n"
                          << "Node (load tile): " << id << ", tile: " << location.deps.otile
                          << ": (h=" << y << ", w= " << x << ", c=" << n << ")\n";
                throw std::runtime_error(kMismatch);
              }
            }
            ++compared;
          }
          for (const uint32_t addr : instr.local_addr) data_mem.at(n).at(addr + off) = value;
          // One trace per lane, from the first address, however many copies are written; with no
          // address nothing is stored or traced, though the comparison above still runs.
          if (!instr.local_addr.empty()) {
            log.DoIt(static_cast<int>(n), off, data_mem.at(n).at(instr.local_addr[0] + off),
                     Target::Data);
          }
        }
        continue;
      }

      // fp32 pixels become bf16 values, two lanes each.
      for (uint32_t i = 0; i < lanes; ++i) pixel[i] = ext.at(base + i);
      // Two bytes per value fill half the lanes: with 64 and no duplicate, 16 values take lanes 0
      // to 31, or 32 to 63 with ch_half.
      const uint32_t half = lanes / 2;
      const uint32_t lane_off = instr.ch_half ? half : 0;
      for (uint32_t k = 0; k < quarter; ++k) {
        const float f = FloatOf(&pixel[4 * k]);
        if (check && k < depth / 4) {
          const Reference& ref = ref_of();
          const int32_t idx = GetIndex(
              start, static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(4 * k),
              static_cast<int32_t>(instr.stride), static_cast<int32_t>(depth));
          if ((static_cast<int64_t>(lanes) * location.pane) / 4 + k < ref.channels()) {
            const float want = FloatOf(ref.At(idx, 4));
            // Exact comparison, in which a NaN on either side is a mismatch, even against another
            // NaN. It is done on the fp32 value, so precision lost in the bf16 conversion below
            // never counts.
            if (want != f || std::isnan(want) || std::isnan(f)) {
              std::cerr << "\n\n"
                        << instr << "\nref_idx: " << idx << "\n"
                        << "Output mismatch at " << compared
                        << ", reference: " << static_cast<double>(want)
                        << ", got: " << static_cast<double>(f) << "\n"
                        << "[LoadTile] Node: " << id << ", tile: " << location.deps.otile
                        << ", pane: " << location.pane << ": (h=" << y << ", w= " << x
                        << ", c=" << k << ")\n";
              throw std::runtime_error(kMismatch);
            }
          }
          ++compared;
        }
        const brain_float::bf16 b(f, true);
        lo[k] = static_cast<uint8_t>(b.Raw() & 0xFF);
        hi[k] = static_cast<uint8_t>(b.Raw() >> 8);
        for (size_t a = 0; a < instr.local_addr.size(); ++a) {
          const uint32_t row = instr.local_addr[a] + off;
          const auto write = [&](uint32_t lane, uint8_t byte) {
            data_mem.at(lane).at(row) = byte;
            if (a == 0) log.DoIt(static_cast<int>(lane), off, int{byte}, Target::Data);
          };
          if (instr.duplicate == 0) {
            // Values past the tile's depth are written as zero, so no stale bytes stay in those
            // lanes: depth 32 keeps k = 0 to 7.
            const bool inside = k < depth / 4;
            write(lane_off + 2 * k, inside ? lo[k] : 0);
            write(lane_off + 2 * k + 1, inside ? hi[k] : 0);
          } else {
            const uint32_t merge = static_cast<uint32_t>(data_row_merge);
            // A group of data_row_merge lanes holds merge / 2 values, so merge must be at least 2.
            // Since j <= k, lo[j] and hi[j] are already set for this pixel. With merge 16 and 64
            // lanes, k = 9 repeats value 1 into lanes 18, 19, 50 and 51.
            const uint32_t j = k % (merge / 2);
            const bool inside = (2 * k) % merge < depth / 2;
            const uint8_t low = inside ? lo[j] : 0;
            const uint8_t high = inside ? hi[j] : 0;
            write(2 * k, low);
            write(2 * k + 1, high);
            write(half + 2 * k, low);
            write(half + 2 * k + 1, high);
          }
          // Has to come last: it clears the upper half over whatever ch_half or duplicate has just
          // put there.
          if (instr.ch_half_zero) {
            write(half + 2 * k, 0);
            write(half + 2 * k + 1, 0);
          }
        }
      }
    }
  }
}

// The reverse of ExecuteLoadTile, without reference checks. Each pixel writes `channels` bytes to
// ext while pixels lie tile_depth bytes apart, so where tile_depth is smaller a later pixel
// overwrites the tail of the one before, and the ascending order matters.
void ExecuteStoreTile(axo::StoreTile instr, DumpTransaction& log, std::vector<uint8_t>& ext,
                      const DataMemory& data_mem, const WeightMemory& weight_mem, int channels) {
  const uint32_t step = instr.local_stride != 0 ? instr.local_stride : instr.tile_width;
  const bool from_data = static_cast<int32_t>(instr.src_mem_type) == 0;
  const Target target = from_data ? Target::Data : Target::Weight;
  const auto lanes = static_cast<uint32_t>(channels);
  // The source byte, and its traced value: zero-extended from data, sign-extended from weight.
  const auto read = [&](uint32_t lane, uint32_t row, int* traced) -> uint8_t {
    if (from_data) {
      const uint8_t v = data_mem.at(lane).at(row);
      *traced = v;
      return v;
    }
    const int8_t v = weight_mem.at(lane).at(row);
    *traced = v;
    return static_cast<uint8_t>(v);
  };
  for (uint32_t y = 0; y < instr.tile_height; ++y) {
    for (uint32_t x = 0; x < instr.tile_width; ++x) {
      const uint32_t off = y * step + x;
      const uint32_t p = (x + y * instr.stride) * instr.tile_depth;
      const uint32_t row = instr.local_addr + off;
      if (!instr.bf16_to_fp32_en) {
        for (uint32_t n = 0; n < lanes; ++n) {
          int traced = 0;
          ext.at(p + instr.ddr_offset + n) = read(n, row, &traced);
          log.DoIt(static_cast<int>(n), off, traced, target);
        }
        continue;
      }
      for (uint32_t i = 0; i < lanes / 4; ++i) {
        // Two lanes give four bytes of ext, so half the lanes fill the pixel: with 64, value i = 3
        // comes from lanes 6 and 7, or 38 and 39 with ch_half.
        const uint32_t h = instr.ch_half ? lanes / 2 + 2 * i : 2 * i;
        int unused = 0;
        const uint8_t lo = read(h, row, &unused);
        const uint8_t hi = read(h + 1, row, &unused);
        log.DoIt(static_cast<int>(h), off, lo, target);
        log.DoIt(static_cast<int>(h + 1), off, hi, target);
        PutFloat(ext, p + instr.ddr_offset + 4 * i, Widen(lo, hi));
      }
    }
  }
}

// Cuts a matrix of `width` bytes per row into blocks of `lanes` columns and writes each block by
// itself, its rows packed to its own width. Width 100 with 64 lanes gives a block of 64 and one of
// 36; width 0 stores nothing.
void ExecuteMatMulStoreTile(axo::MatMulStoreTile instr, DumpTransaction& log,
                            std::vector<uint8_t>& ext, const DataMemory& data_mem,
                            const WeightMemory& weight_mem, int lanes) {
  // The block count is a single-precision ceiling, as the IP tools compute it.
  const auto blocks =
      static_cast<int64_t>(std::ceil(static_cast<float>(instr.width) / static_cast<float>(lanes)));
  if (blocks <= 0) return;
  const auto c = static_cast<uint32_t>(lanes);
  const uint32_t rem = instr.width % c;
  const uint32_t e = instr.bf16_to_fp32_en ? 4 : 1;
  const bool from_data = static_cast<int32_t>(instr.src_mem_type) == 0;
  const Target target = from_data ? Target::Data : Target::Weight;
  const auto read = [&](uint32_t lane, uint32_t row) -> uint8_t {
    if (from_data) return data_mem.at(lane).at(row);
    return static_cast<uint8_t>(weight_mem.at(lane).at(row));
  };
  for (int64_t block = 0; block < blocks; ++block) {
    const auto d = static_cast<uint32_t>(block);
    // Elements per row of this block: rem is 0 when the width divides evenly, and then the last
    // block is full too. With 64 lanes, a remainder of 36 bytes is 36 elements, or 9 fp32 values.
    const uint32_t g = (block == blocks - 1 && rem != 0) ? rem / e : c / e;
    // Blocks start lanes * output_stride bytes apart, but rows within one are g elements apart, so
    // in a 36-byte last block row 1 starts at byte 36, not 64.
    const uint32_t out_base = instr.ddr_offset + c * instr.output_stride * d;
    for (uint32_t f = 0; f < instr.height; ++f) {
      if (!instr.bf16_to_fp32_en) {
        const uint32_t addr = d * instr.input_stride + f;
        for (uint32_t k = 0; k < g; ++k) {
          const uint8_t byte = read(k, instr.local_addr + addr);
          ext.at(out_base + g * f + k) = byte;
          log.DoIt(static_cast<int>(k), addr, byte, target);
        }
        continue;
      }
      // Two blocks share one row range: the even one in the lower lanes, the odd one above.
      const uint32_t lane_base = d % 2 == 1 ? c / 2 : 0;
      // With 64 lanes, a full block 3 reads lanes 32 to 63 of the same rows that block 2 reads in
      // lanes 0 to 31.
      const uint32_t addr = (d / 2) * instr.input_stride + f;
      for (uint32_t k = 0; k < g; ++k) {
        const uint8_t lo = read(lane_base + 2 * k, instr.local_addr + addr);
        const uint8_t hi = read(lane_base + 2 * k + 1, instr.local_addr + addr);
        log.DoIt(static_cast<int>(lane_base + 2 * k), addr, lo, target);
        log.DoIt(static_cast<int>(lane_base + 2 * k + 1), addr, hi, target);
        PutFloat(ext, out_base + 4 * g * f + 4 * k, Widen(lo, hi));
      }
    }
  }
}

}  // namespace nyra::sim
