// Tile moves. Address arithmetic is unsigned 32-bit; traced addresses are offsets from the
// instruction's local address.
#include "ip_translate/orvik2c/tile_move_execute.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "ip_translate/byte_transpose.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/reference_index.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

constexpr const char* kMismatch = "Output mismatch found during execution";

float FloatOf(const uint8_t* bytes) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

void PutFloat(std::vector<uint8_t>& ext, uint32_t at, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  for (uint32_t i = 0; i < 4; ++i) ext.at(at + i) = static_cast<uint8_t>(bits >> (8 * i));
}

// The fp32 conversion of pixels with unchecked accesses and no trace, for pixels whose bytes
// and rows lie inside the buffer and the memory: a pixel's `quarter` values are converted by the
// vector form of the rounding conversion, then every byte the checked form writes is written,
// value after value (the lanes of one value are written by no other, so this leaves what the
// checked form leaves).
class Fp32Pixels {
 public:
  // The most values of a pixel it takes.
  static constexpr uint32_t kMostValues = 64;

  Fp32Pixels(const axo::LoadTile& instr, uint32_t quarter, uint32_t depth, int data_row_merge,
             uint32_t lanes, DataMemory& data_mem)
      : addrs_(instr.local_addr), quarter_(quarter) {
    const uint32_t half = lanes / 2;
    const uint32_t lane_off = instr.ch_half ? half : 0;
    const auto put = [&](uint32_t lane, int32_t value, bool high) {
      writes_.push_back({data_mem[lane].data(), value, high});
    };
    for (uint32_t k = 0; k < quarter; ++k) {
      const auto value = static_cast<int32_t>(k);
      if (instr.duplicate == 0) {
        const int32_t from = k < depth / 4 ? value : -1;
        put(lane_off + 2 * k, from, false);
        put(lane_off + 2 * k + 1, from, true);
      } else {
        const uint32_t merge = static_cast<uint32_t>(data_row_merge);
        const int32_t from =
            (2 * k) % merge < depth / 2 ? static_cast<int32_t>(k % (merge / 2)) : -1;
        put(2 * k, from, false);
        put(2 * k + 1, from, true);
        put(half + 2 * k, from, false);
        put(half + 2 * k + 1, from, true);
      }
      if (instr.ch_half_zero) {
        put(half + 2 * k, -1, false);
        put(half + 2 * k + 1, -1, true);
      }
    }
  }

  // The pixel of `lanes` bytes at `from`, at local offset `off`.
  void Convert(const uint8_t* from, uint32_t off, cpu::Isa isa) const {
    float values[kMostValues];
    brain_float::bf16 converted[kMostValues];
    for (uint32_t k = 0; k < quarter_; ++k) values[k] = FloatOf(from + 4 * k);
    brain_float::fast::ToBf16(isa, converted, values, quarter_);
    uint8_t bytes[2][kMostValues];
    for (uint32_t k = 0; k < quarter_; ++k) {
      bytes[0][k] = static_cast<uint8_t>(converted[k].Raw() & 0xFF);
      bytes[1][k] = static_cast<uint8_t>(converted[k].Raw() >> 8);
    }
    for (const uint32_t addr : addrs_) {
      const uint32_t row = addr + off;
      for (const Write& w : writes_) w.lane[row] = w.value < 0 ? 0 : bytes[w.high][w.value];
    }
  }

  // The `width` pixels at from + bases[x] of one row, at local offsets off + x of the one local
  // address, every byte they write inside the memory: the row's values are converted at once,
  // then each write of Convert is made for the whole row as one run of bytes, in Convert's order
  // (a byte written twice keeps its last write, as there; pixels of one row write apart).
  void ConvertRow(const uint8_t* from, const uint32_t* bases, uint32_t width, uint32_t off,
                  cpu::Isa isa) {
    const size_t count = size_t{quarter_} * width;
    values_.resize(count);
    converted_.resize(count);
    bytes_.resize(2 * count);
    for (uint32_t k = 0; k < quarter_; ++k) {
      for (uint32_t x = 0; x < width; ++x) {
        values_[size_t{k} * width + x] = FloatOf(from + bases[x] + 4 * k);
      }
    }
    brain_float::fast::ToBf16(isa, converted_.data(), values_.data(), static_cast<long>(count));
    for (size_t i = 0; i < count; ++i) {
      bytes_[i] = static_cast<uint8_t>(converted_[i].Raw() & 0xFF);
      bytes_[count + i] = static_cast<uint8_t>(converted_[i].Raw() >> 8);
    }
    const uint32_t row = addrs_.front() + off;
    for (const Write& w : writes_) {
      if (w.value < 0) {
        std::memset(w.lane + row, 0, width);
      } else {
        std::memcpy(w.lane + row, &bytes_[(w.high ? count : 0) + size_t(w.value) * width], width);
      }
    }
  }

 private:
  struct Write {
    uint8_t* lane;
    int32_t value;  // the converted value whose byte is written, or -1 for a zero
    bool high;
  };
  const std::vector<uint32_t>& addrs_;
  uint32_t quarter_;
  std::vector<Write> writes_;
  // ConvertRow's values, [value][pixel], and their low then high bytes.
  std::vector<float> values_;
  std::vector<brain_float::bf16> converted_;
  std::vector<uint8_t> bytes_;
};

float Widen(uint8_t lo, uint8_t hi) {
  return static_cast<float>(brain_float::bf16::FromRaw(static_cast<uint16_t>(hi << 8 | lo)));
}

// TransposeBytes of a row of `width` pixels of `sources` bytes into `lanes` (`pixels` and
// `lanes` may be changed), in blocks of 16 pixels also where the width is not a multiple of 16:
// the last block takes the row's last 16 pixels again, writing the bytes the block before wrote,
// and a row narrower than 16 pixels is transposed with its last pixel repeated into 16-byte lane
// rows of `narrow`, whose first `width` bytes are then copied out.
void TransposeRow(std::vector<const uint8_t*>& pixels, size_t width, uint32_t sources,
                  std::vector<uint8_t*>& lanes, cpu::Isa isa) {
  constexpr size_t kBlock = 16;
  if (width == 0 || sources == 0) return;
  if (width >= kBlock) {
    const size_t blocked = width / kBlock * kBlock;
    TransposeBytes(pixels.data(), blocked, sources, lanes.data(), isa);
    if (blocked == width) return;
    const size_t back = width - kBlock;
    for (uint32_t n = 0; n < sources; ++n) lanes[n] += back;
    TransposeBytes(pixels.data() + back, kBlock, sources, lanes.data(), isa);
    for (uint32_t n = 0; n < sources; ++n) lanes[n] -= back;
    return;
  }
  thread_local std::vector<uint8_t> narrow;
  thread_local std::vector<uint8_t*> rows;
  narrow.resize(size_t{sources} * kBlock);
  rows.resize(sources);
  for (uint32_t n = 0; n < sources; ++n) rows[n] = narrow.data() + size_t{n} * kBlock;
  const uint8_t* const last = pixels[width - 1];
  pixels.resize(kBlock, last);
  TransposeBytes(pixels.data(), kBlock, sources, rows.data(), isa);
  for (uint32_t n = 0; n < sources; ++n) std::memcpy(lanes[n], rows[n], width);
}

}  // namespace

void ExecuteLoadTile(const axo::LoadTile& instr, DumpTransaction& log,
                     const std::vector<uint8_t>& ext, DataMemory& data_mem,
                     const ReferenceBuffers& buffers, const debug::Location& location,
                     const ReferenceShapes& shapes, int channels, int data_row_merge, cpu::Isa isa,
                     const std::vector<uint8_t>* zeroed) {
  if (static_cast<int32_t>(instr.dest_mem_type) != 0) {
    throw std::runtime_error(
        "LoadTile simulation model currently only supports loads from DataMem.");
  }
  // A duplicating load repeats groups of data_row_merge lanes; its fp32 form takes two lanes a
  // value, so it repeats groups of data_row_merge / 2 values.
  if (instr.duplicate != 0 && data_row_merge < 1) {
    throw std::invalid_argument("A duplicating tile load needs a data_row_merge above 0, not " +
                                std::to_string(data_row_merge));
  }
  if (instr.duplicate != 0 && instr.fp32_to_bf16_en && data_row_merge < 2) {
    throw std::invalid_argument(
        "A duplicating fp32 tile load needs a data_row_merge of at least 2, not " +
        std::to_string(data_row_merge));
  }
  const uint32_t step = instr.local_stride != 0 ? instr.local_stride : instr.tile_width;
  const uint32_t depth = instr.tile_depth;
  const bool check = !buffers.empty() && !location.skip_ref_check;
  const std::string& id = location.tensor.id;
  const int32_t start = GetOutputTileStartOffset(location, static_cast<int32_t>(depth));
  const auto lanes = static_cast<uint32_t>(channels);
  // Lane n holds zeros where the load writes zeros to it.
  const auto zero_already = [&](uint32_t n) {
    return zeroed != nullptr && n < zeroed->size() && (*zeroed)[n] != 0;
  };
  int64_t compared = 0;
  // The bf16 bytes of one pixel, reused.
  const uint32_t quarter = channels >= 4 ? lanes / 4 : 0;
  std::vector<uint8_t> lo(quarter);
  std::vector<uint8_t> hi(quarter);
  std::vector<uint8_t> pixel(instr.fp32_to_bf16_en ? lanes : 0);
  // Looked up at the first comparison.
  std::optional<ReferenceTensor> reference;
  const auto ref_of = [&]() -> const ReferenceTensor& {
    if (!reference) reference.emplace(buffers, shapes, location);
    return *reference;
  };

  // Without comparisons, a pixel whose bytes and local addresses all lie inside the buffer and
  // every lane is copied with unchecked accesses.
  const uint32_t sources =
      std::min(depth, instr.duplicate != 0
                          ? std::min(lanes, static_cast<uint32_t>(std::max(data_row_merge, 0)))
                          : lanes);
  const uint64_t lane_size =
      data_mem.size() < lanes || lanes == 0
          ? 0
          : std::min_element(data_mem.begin(), data_mem.begin() + lanes,
                             [](const auto& a, const auto& b) { return a.size() < b.size(); })
                ->size();
  const auto pixel_fits = [&](uint32_t base, uint32_t off) {
    if (check || lane_size == 0 || (instr.duplicate != 0 && data_row_merge <= 0)) return false;
    if (uint64_t{base} + sources > ext.size() || uint64_t{base} + sources > uint64_t{UINT32_MAX}) {
      return false;
    }
    return std::all_of(instr.local_addr.begin(), instr.local_addr.end(),
                       [&](uint32_t addr) { return uint64_t{addr} + off < lane_size; });
  };

  // Untraced and unchecked, an fp32 pixel whose bytes and every local row it writes lie inside
  // the buffer and the memory is converted with unchecked accesses.
  std::optional<Fp32Pixels> fp32_pixels;
  if (instr.fp32_to_bf16_en && !check && !log.enabled() && lane_size != 0 && quarter != 0 &&
      quarter <= Fp32Pixels::kMostValues && (instr.duplicate == 0 || data_row_merge >= 2)) {
    fp32_pixels.emplace(instr, quarter, depth, data_row_merge, lanes, data_mem);
  }
  const auto fp32_fits = [&](uint32_t base, uint32_t off) {
    if (uint64_t{base} + lanes > ext.size() || uint64_t{base} + lanes > uint64_t{UINT32_MAX}) {
      return false;
    }
    return std::all_of(instr.local_addr.begin(), instr.local_addr.end(), [&](uint32_t addr) {
      return uint64_t{static_cast<uint32_t>(addr + off)} < lane_size;
    });
  };

  std::vector<uint32_t> row_bases;
  std::vector<const uint8_t*> pixels_at;
  std::vector<uint8_t*> lanes_at;
  // Untraced, into one destination, a tile whose every pixel fits and whose rows lie apart
  // inside every lane (no offset wraps): the rows are transposed first, then every other lane
  // takes all its rows at once, one run of bytes where the rows follow each other. No row reads
  // a byte another row writes, so this leaves what the rows one by one leave. No pixel's
  // external address lies past the last pixel's, so the tile fits when that one does without
  // wrapping.
  const uint32_t width = instr.tile_width, height = instr.tile_height;
  if (!instr.fp32_to_bf16_en && !log.enabled() && instr.local_addr.size() == 1 && width > 0 &&
      height > 0 && step >= width && !check &&
      uint64_t{instr.local_addr[0]} + uint64_t{height - 1} * step + width <=
          std::min<uint64_t>(lane_size, UINT32_MAX)) {
    const uint64_t last =
        (uint64_t{height - 1} * instr.stride + (width - 1)) * depth + instr.ddr_offset;
    const bool fits = pixel_fits(static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX)), 0) &&
                      last + sources <= UINT32_MAX;
    if (fits) {
      const uint32_t at = instr.local_addr[0];
      const uint32_t merge = instr.duplicate != 0 ? static_cast<uint32_t>(data_row_merge) : lanes;
      lanes_at.resize(sources);
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t n = 0; n < sources; ++n) lanes_at[n] = data_mem[n].data() + at + y * step;
        const uint8_t* row = ext.data() + (y * instr.stride) * depth + instr.ddr_offset;
        pixels_at.resize(width);
        for (uint32_t x = 0; x < width; ++x) pixels_at[x] = row + size_t{x} * depth;
        TransposeRow(pixels_at, width, sources, lanes_at, isa);
      }
      const size_t run = step == width ? size_t{height} * width : width;
      const uint32_t runs = step == width ? 1 : height;
      for (uint32_t n = sources; n < lanes; ++n) {
        const uint32_t s = n % merge;
        for (uint32_t r = 0; r < runs; ++r) {
          uint8_t* dst = data_mem[n].data() + at + r * step;
          if (s < sources) {
            std::copy_n(data_mem[s].data() + at + r * step, run, dst);
          } else if (!zero_already(n)) {
            std::fill_n(dst, run, uint8_t{0});
          }
        }
      }
      return;
    }
  }
  for (uint32_t y = 0; y < instr.tile_height; ++y) {
    const auto off_of = [&](uint32_t x) { return y * step + x; };
    const auto base_of = [&](uint32_t x) {
      return (y * instr.stride + x) * depth + instr.ddr_offset;
    };
    if (!instr.fp32_to_bf16_en && !log.enabled()) {
      // Untraced, a row whose every pixel fits is copied lane after lane: lanes share no byte,
      // and each lane takes its pixels in the same order.
      // The pixels of a fitting row lie at consecutive local offsets (none can wrap past
      // 2^32 between two that lie inside a lane).
      bool row_fits = true;
      row_bases.resize(instr.tile_width);
      for (uint32_t x = 0; x < instr.tile_width && row_fits; ++x) {
        row_bases[x] = base_of(x);
        row_fits = pixel_fits(row_bases[x], off_of(x));
      }
      if (row_fits) {
        const size_t width = instr.tile_width;
        const uint32_t off = off_of(0);
        const uint8_t* src = ext.data();
        const uint32_t* bases = row_bases.data();
        const std::vector<uint32_t>& targets = instr.local_addr;
        if (targets.size() == 1) {
          // Byte s of every pixel into lane s for the bytes the lanes read: the row's pixels
          // transposed in squares. Every other lane n then takes a copy of lane n mod merge
          // (a duplicating load's lane groups), or zeros past the depth.
          const uint32_t merge =
              instr.duplicate != 0 ? static_cast<uint32_t>(data_row_merge) : lanes;
          lanes_at.resize(sources);
          for (uint32_t n = 0; n < sources; ++n)
            lanes_at[n] = data_mem[n].data() + off + targets[0];
          pixels_at.resize(width);
          for (size_t x = 0; x < width; ++x) pixels_at[x] = src + bases[x];
          TransposeRow(pixels_at, width, sources, lanes_at, isa);
          for (uint32_t n = sources; n < lanes; ++n) {
            uint8_t* dst = data_mem[n].data() + off + targets[0];
            const uint32_t s = n % merge;
            if (s < sources) {
              std::copy_n(data_mem[s].data() + off + targets[0], width, dst);
            } else if (!zero_already(n)) {
              std::fill_n(dst, width, uint8_t{0});
            }
          }
          continue;
        }
        for (uint32_t n = 0; n < lanes; ++n) {
          const uint32_t s = instr.duplicate != 0 ? n % static_cast<uint32_t>(data_row_merge) : n;
          uint8_t* lane = data_mem[n].data() + off;
          if (s >= depth) {
            if (zero_already(n)) continue;
            for (const uint32_t addr : targets) std::fill_n(lane + addr, width, uint8_t{0});
          } else if (targets.size() == 1) {
            uint8_t* dst = lane + targets[0];
            for (size_t x = 0; x < width; ++x) dst[x] = src[bases[x] + s];
          } else {
            for (size_t x = 0; x < width; ++x) {
              const uint8_t value = src[bases[x] + s];
              for (const uint32_t addr : targets) lane[addr + x] = value;
            }
          }
        }
        continue;
      }
    }
    if (fp32_pixels && instr.local_addr.size() == 1 && instr.tile_width > 0) {
      // A row whose every pixel fits, at offsets that do not wrap, is converted at once.
      bool row_fits = uint64_t{instr.local_addr[0]} + off_of(0) + instr.tile_width <= lane_size;
      row_bases.resize(instr.tile_width);
      for (uint32_t x = 0; x < instr.tile_width && row_fits; ++x) {
        row_bases[x] = base_of(x);
        row_fits = fp32_fits(row_bases[x], off_of(x));
      }
      if (row_fits) {
        fp32_pixels->ConvertRow(ext.data(), row_bases.data(), instr.tile_width, off_of(0), isa);
        continue;
      }
    }
    for (uint32_t x = 0; x < instr.tile_width; ++x) {
      const uint32_t off = y * step + x;
      const uint32_t base = (y * instr.stride + x) * depth + instr.ddr_offset;
      if (!instr.fp32_to_bf16_en && pixel_fits(base, off)) {
        for (uint32_t n = 0; n < lanes; ++n) {
          const uint32_t s = instr.duplicate != 0 ? n % static_cast<uint32_t>(data_row_merge) : n;
          const uint8_t value = s < depth ? ext[base + s] : 0;
          std::vector<uint8_t>& lane = data_mem[n];
          for (const uint32_t addr : instr.local_addr) lane[addr + off] = value;
          if (!instr.local_addr.empty()) log.DoIt(static_cast<int>(n), off, value, Target::Data);
        }
        continue;
      }
      if (!instr.fp32_to_bf16_en) {
        for (uint32_t n = 0; n < lanes; ++n) {
          const uint32_t s = instr.duplicate != 0 ? n % static_cast<uint32_t>(data_row_merge) : n;
          const uint8_t value = s < depth ? ext.at(base + s) : 0;
          if (n < depth && check) {
            const ReferenceTensor& ref = ref_of();
            const uint8_t loaded = ext.at(base + s);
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
          if (!instr.local_addr.empty()) {
            log.DoIt(static_cast<int>(n), off, data_mem.at(n).at(instr.local_addr[0] + off),
                     Target::Data);
          }
        }
        continue;
      }

      if (fp32_pixels && fp32_fits(base, off)) {
        fp32_pixels->Convert(ext.data() + base, off, isa);
        continue;
      }
      // fp32 pixels become bf16 values, two lanes each.
      for (uint32_t i = 0; i < lanes; ++i) pixel[i] = ext.at(base + i);
      const uint32_t half = lanes / 2;
      const uint32_t lane_off = instr.ch_half ? half : 0;
      for (uint32_t k = 0; k < quarter; ++k) {
        const float f = FloatOf(&pixel[4 * k]);
        if (check && k < depth / 4) {
          const ReferenceTensor& ref = ref_of();
          const int32_t idx = GetIndex(
              start, static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(4 * k),
              static_cast<int32_t>(instr.stride), static_cast<int32_t>(depth));
          if ((static_cast<int64_t>(lanes) * location.pane) / 4 + k < ref.channels()) {
            const float want = FloatOf(ref.At(idx, 4));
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
            const bool inside = k < depth / 4;
            write(lane_off + 2 * k, inside ? lo[k] : 0);
            write(lane_off + 2 * k + 1, inside ? hi[k] : 0);
          } else {
            const uint32_t merge = static_cast<uint32_t>(data_row_merge);
            const uint32_t j = k % (merge / 2);
            const bool inside = (2 * k) % merge < depth / 2;
            const uint8_t low = inside ? lo[j] : 0;
            const uint8_t high = inside ? hi[j] : 0;
            write(2 * k, low);
            write(2 * k + 1, high);
            write(half + 2 * k, low);
            write(half + 2 * k + 1, high);
          }
          if (instr.ch_half_zero) {
            write(half + 2 * k, 0);
            write(half + 2 * k + 1, 0);
          }
        }
      }
    }
  }
}

namespace {

// The lanes' bytes of one byte-store row in place of the per-byte copy: the row's stretch of
// every lane transposed into the row's pixels. Only where nothing it touches lies outside the
// memories or past 2^32 - 1, and the pixels' bytes do not overlap (depth >= lanes), so that it
// leaves exactly what the per-byte copy leaves; false, with nothing written, elsewhere.
template <typename Lanes>
class TransposedStore {
 public:
  TransposedStore(const axo::StoreTile& instr, uint32_t step, const Lanes& mem, uint32_t lanes,
                  std::vector<uint8_t>& ext, cpu::Isa isa)
      : instr_(instr), step_(step), mem_(mem), lanes_(lanes), ext_(ext), isa_(isa) {
    usable_ = lanes > 0 && lanes <= mem.size() && instr.tile_depth >= lanes;
    if (!usable_) return;
    lane_rows_ = mem[0].size();
    for (uint32_t n = 1; n < lanes; ++n) lane_rows_ = std::min<uint64_t>(lane_rows_, mem[n].size());
    lanes_at_.resize(lanes);
    pixels_at_.resize(instr.tile_width);
  }

  bool Row(uint32_t y) {
    if (!usable_ || instr_.tile_width == 0) return false;
    const uint64_t w = instr_.tile_width;
    const uint64_t first_row = uint64_t{instr_.local_addr} + uint64_t{y} * step_;
    const uint64_t first_pixel = uint64_t{y} * instr_.stride;
    const uint64_t last_byte =
        (first_pixel + w - 1) * instr_.tile_depth + instr_.ddr_offset + lanes_ - 1;
    if (first_row + w > lane_rows_ || first_row + w - 1 > UINT32_MAX || last_byte >= ext_.size() ||
        last_byte > UINT32_MAX) {
      return false;
    }
    for (uint32_t n = 0; n < lanes_; ++n) {
      lanes_at_[n] = reinterpret_cast<const uint8_t*>(mem_[n].data()) + first_row;
    }
    for (uint64_t x = 0; x < w; ++x) {
      pixels_at_[x] = ext_.data() + (first_pixel + x) * instr_.tile_depth + instr_.ddr_offset;
    }
    TransposeBytes(lanes_at_.data(), lanes_, w, pixels_at_.data(), isa_);
    return true;
  }

 private:
  const axo::StoreTile& instr_;
  uint32_t step_;
  const Lanes& mem_;
  uint32_t lanes_;
  std::vector<uint8_t>& ext_;
  cpu::Isa isa_;
  bool usable_ = false;
  uint64_t lane_rows_ = 0;
  std::vector<const uint8_t*> lanes_at_;
  std::vector<uint8_t*> pixels_at_;
};

}  // namespace

void ExecuteStoreTile(const axo::StoreTile& instr, DumpTransaction& log, std::vector<uint8_t>& ext,
                      const DataMemory& data_mem, const WeightMemory& weight_mem, int channels,
                      cpu::Isa isa) {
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
  // Rows go one after another either way, so a later row overwrites an earlier one's bytes as
  // the per-byte copy does.
  const bool transposed = !instr.bf16_to_fp32_en && !log.enabled();
  std::optional<TransposedStore<DataMemory>> from_data_rows;
  std::optional<TransposedStore<WeightMemory>> from_weight_rows;
  if (transposed && from_data) from_data_rows.emplace(instr, step, data_mem, lanes, ext, isa);
  if (transposed && !from_data) {
    from_weight_rows.emplace(instr, step, weight_mem, lanes, ext, isa);
  }
  for (uint32_t y = 0; y < instr.tile_height; ++y) {
    if (from_data_rows && from_data_rows->Row(y)) continue;
    if (from_weight_rows && from_weight_rows->Row(y)) continue;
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

namespace {

uint32_t MatMulBlocks(const axo::MatMulLoadTile& t, uint32_t l) {
  return static_cast<uint32_t>(
      std::ceil(static_cast<float>(t.input_width) / static_cast<float>(l)));
}

// Whether `ext` holds the `count` bytes from `at` on, their unsigned 32-bit addresses not
// wrapping.
bool ExtCovers(const std::vector<uint8_t>& ext, uint32_t at, uint32_t count) {
  const uint64_t end = uint64_t{at} + count;
  return end <= ext.size() && end <= uint64_t{UINT32_MAX} + 1;
}

// Whether the destination rows of one block, `input_height` bytes from each local address on,
// are disjoint.
bool DestinationsApart(const axo::MatMulLoadTile& t) {
  std::vector<uint32_t> at = t.local_addr;
  std::sort(at.begin(), at.end());
  for (size_t i = 1; i < at.size(); ++i) {
    if (uint64_t{at[i]} - at[i - 1] < t.input_height) return false;
  }
  return true;
}

// kChecked: every local write is checked. Otherwise the local footprint fits and each row's
// external bytes are tested once; a row that does not fit reads checked.
template <bool kChecked, typename Lanes>
void MatMulLoad(const axo::MatMulLoadTile& t, DumpTransaction& log, const std::vector<uint8_t>& ext,
                Lanes& mem, Target target, const ReferenceBuffers& buffers,
                const debug::Location& location, const ReferenceShapes& shapes, int lanes,
                cpu::Isa isa) {
  using Byte = typename Lanes::value_type::value_type;
  const auto l = static_cast<uint32_t>(lanes);
  const uint32_t nb = MatMulBlocks(t, l);
  const uint32_t rem = t.input_width % l == 0 ? l : t.input_width % l;
  const auto put = [&](uint32_t lane, uint32_t o, uint8_t byte) {
    for (const uint32_t e : t.local_addr)
      LaneAt<kChecked>(mem, lane, e + o) = static_cast<Byte>(byte);
  };
  const auto read = [&](bool row_fits, uint32_t at) { return row_fits ? ext[at] : ext.at(at); };
  // The external row start of block blk, row h.
  const auto start = [&](uint32_t blk, uint32_t h, bool converting) -> uint32_t {
    if (blk + 1 != nb) return blk * l * t.input_stride + h * l;
    if (nb == 1) return converting ? h * rem : (t.matmul_y_offset + h) * rem;
    return l * ((nb - 1) * t.input_stride - t.matmul_y_offset) + (t.matmul_y_offset + h) * rem;
  };
  if (!t.fp32_to_bf16_en) {
    // Untraced blocks whose every row fits go lane by lane, each lane's rows in a run of
    // destination bytes, when no two destinations of a block meet (their order of writes then
    // does not matter).
    const bool lane_major = !kChecked && !log.enabled() && DestinationsApart(t);
    std::vector<uint32_t> bases(lane_major ? t.input_height : 0);
    std::vector<const uint8_t*> rows_at(bases.size());
    std::vector<uint8_t*> lanes_at(lane_major ? l : 0);
    for (uint32_t blk = 0; blk < nb; ++blk) {
      const bool last = blk + 1 == nb;
      const uint32_t columns = last ? rem : l;
      bool block_fits = lane_major;
      for (uint32_t h = 0; h < bases.size() && block_fits; ++h) {
        bases[h] = t.ddr_offset + start(blk, h, false);
        block_fits = ExtCovers(ext, bases[h], columns);
      }
      if (block_fits) {
        const uint32_t rows = t.input_height;
        for (uint32_t h = 0; h < rows; ++h) rows_at[h] = ext.data() + bases[h];
        for (const uint32_t e : t.local_addr) {
          for (uint32_t c = 0; c < l; ++c) {
            Byte* dst = mem[c].data() + e + blk * t.output_stride;
            lanes_at[c] = reinterpret_cast<uint8_t*>(dst);
            if (c >= columns) std::fill(dst, dst + rows, Byte{0});
          }
          TransposeBytes(rows_at.data(), rows, columns, lanes_at.data(), isa);
        }
        continue;
      }
      for (uint32_t h = 0; h < t.input_height; ++h) {
        const uint32_t o = blk * t.output_stride + h;
        const uint32_t base = t.ddr_offset + start(blk, h, false);
        const bool row_fits = !kChecked && ExtCovers(ext, base, columns);
        if (row_fits && !log.enabled()) {
          // Untraced: each destination row at once, lanes past the block's columns zero.
          for (const uint32_t e : t.local_addr) {
            for (uint32_t c = 0; c < l; ++c) {
              mem[c][e + o] = static_cast<Byte>(c < columns ? ext[base + c] : uint8_t{0});
            }
          }
          continue;
        }
        for (uint32_t c = 0; c < l; ++c) {
          const uint8_t byte = last && c >= rem ? 0 : read(row_fits, base + c);
          put(c, o, byte);
          log.DoIt(static_cast<int>(c), o, int{static_cast<int8_t>(byte)}, target);
        }
      }
    }
    return;
  }
  const uint32_t half = l / 2;
  const uint32_t quarter = l >> 2;
  const int32_t rem_half = static_cast<int32_t>(rem) / 2;
  const bool check = !location.skip_ref_check && buffers.find(location.tensor.id) != buffers.end();
  std::optional<ReferenceTensor> reference;
  int64_t compared = 0;
  for (uint32_t blk = 0; blk < nb; ++blk) {
    const bool last = blk + 1 == nb;
    const bool alone = last && nb % 2 == 1;
    const uint32_t n = blk % 2 == 1 ? half : 0;
    for (uint32_t h = 0; h < t.input_height; ++h) {
      const uint32_t o = (blk / 2) * t.output_stride + h;
      const uint32_t base = t.ddr_offset + start(blk, h, true);
      const bool row_fits = !kChecked && ExtCovers(ext, base, 4 * quarter);
      for (uint32_t k = 0; k < quarter; ++k) {
        const uint32_t at = base + 4 * k;
        uint8_t raw[4];
        for (uint32_t i = 0; i < 4; ++i) raw[i] = read(row_fits, at + i);
        const float f = FloatOf(raw);
        if (check) {
          const uint32_t col = blk * l + 4 * k;
          if (col < t.input_width) {
            if (!reference) reference.emplace(buffers, shapes, location);
            const int32_t w = location.tensor.shape.DimOf('W');
            const uint32_t pitch = last ? rem : l;
            const auto idx = static_cast<int32_t>(
                t.input_stride *
                    (l * (blk + static_cast<uint32_t>(4 * location.pos_x) / l) +
                     4 * static_cast<uint32_t>(w) * static_cast<uint32_t>(location.b)) +
                (static_cast<uint32_t>(location.pos_y) + h) * pitch + 4 * k);
            const float want = FloatOf(reference->At(idx, 4));
            if (want != f || std::isnan(want) || std::isnan(f)) {
              std::cerr << "\n\n" << t << "\nref_idx: " << idx << std::endl;
              std::cerr << "Output mismatch at " << compared
                        << ", reference: " << static_cast<double>(want)
                        << ", got: " << static_cast<double>(f) << std::endl;
              std::cerr << "[MatMulLoadTile] Node: " << location.tensor.id << ", b: " << location.b
                        << ", pos_x: " << location.pos_x << ", pos_y: " << location.pos_y
                        << ": (col=" << blk << ", h= " << h << ", w=" << k << ")" << std::endl;
              throw std::runtime_error(kMismatch);
            }
          }
          ++compared;
        }
        brain_float::bf16 v(f, true);
        if (last && static_cast<int32_t>(2 * k) >= rem_half) v = brain_float::BF16_PLUS_ZERO;
        const auto lo = static_cast<uint8_t>(v.Raw() & 0xFF);
        const auto hi = static_cast<uint8_t>(v.Raw() >> 8);
        put(n + 2 * k, o, lo);
        put(n + 2 * k + 1, o, hi);
        if (alone) {
          put(half + 2 * k, o, 0);
          put(half + 2 * k + 1, o, 0);
        }
        log.DoIt(static_cast<int>(n + 2 * k), o, int{lo}, target);
        log.DoIt(static_cast<int>(n + 2 * k + 1), o, int{hi}, target);
        if (alone) {
          log.DoIt(static_cast<int>(half + 2 * k), o, 0, target);
          log.DoIt(static_cast<int>(half + 2 * k + 1), o, 0, target);
        }
      }
    }
  }
}

}  // namespace

std::vector<uint8_t> LoadTileZeroLanes(const axo::LoadTile& instr, int channels,
                                       int data_row_merge) {
  std::vector<uint8_t> zero(static_cast<size_t>(std::max(channels, 0)), 0);
  if (instr.fp32_to_bf16_en || (instr.duplicate != 0 && data_row_merge < 1)) return zero;
  for (size_t n = 0; n < zero.size(); ++n) {
    const size_t s = instr.duplicate != 0 ? n % static_cast<size_t>(data_row_merge) : n;
    zero[n] = s >= instr.tile_depth ? 1 : 0;
  }
  return zero;
}

int64_t MatMulLoadRows(const axo::MatMulLoadTile& instr, int lanes) {
  if (lanes <= 0) return 0;
  const int64_t nb = MatMulBlocks(instr, static_cast<uint32_t>(lanes));
  const int64_t groups = instr.fp32_to_bf16_en ? (nb + 1) / 2 : nb;
  return nb == 0 ? 0 : BlockEnd(0, groups, int64_t{instr.input_height}, instr.output_stride);
}

void ExecuteMatMulLoadTile(const axo::MatMulLoadTile& instr, DumpTransaction& log,
                           const std::vector<uint8_t>& ext, DataMemory& data_mem,
                           WeightMemory& weight_mem, const ReferenceBuffers& buffers,
                           const debug::Location& location, const ReferenceShapes& shapes,
                           int lanes, cpu::Isa isa) {
  if (lanes <= 0) return;
  const int64_t o_end = MatMulLoadRows(instr, lanes);
  const auto covers = [&](const auto& mem) {
    if (o_end == 0) return true;
    for (const uint32_t e : instr.local_addr) {
      if (!LanesCover(mem, lanes, int64_t{e} + o_end)) return false;
    }
    return true;
  };
  const auto load = [&](auto& mem, Target target) {
    if (covers(mem)) {
      MatMulLoad<false>(instr, log, ext, mem, target, buffers, location, shapes, lanes, isa);
    } else {
      MatMulLoad<true>(instr, log, ext, mem, target, buffers, location, shapes, lanes, isa);
    }
  };
  if (static_cast<int32_t>(instr.dest_mem_type) != 0) {
    load(weight_mem, Target::Weight);
  } else {
    load(data_mem, Target::Data);
  }
}

void ExecuteMatMulStoreTile(const axo::MatMulStoreTile& instr, DumpTransaction& log,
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
    const uint32_t g = (block == blocks - 1 && rem != 0) ? rem / e : c / e;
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

}  // namespace orvik2c
}  // namespace nyra::sim
