// One reduction block of the bf16 MAC array over many operand pairs.
#include "ip_translate/orvik_2c/bf16_mac_block.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "cpu_isa.h"
#include "ip_translate/orvik_2c/sim_bf16_instruction_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

void MacBlockValues(const std::vector<uint16_t>& data, uint32_t rows,
                    const std::vector<uint16_t>& weights, uint32_t columns, uint32_t values,
                    int32_t a, int32_t b, std::vector<float>& out) {
  CHECK_GE(data.size(), size_t{rows} * values);
  CHECK_GE(weights.size(), size_t{columns} * values);
  out.resize(size_t{rows} * columns);
  if (rows == 0 || columns == 0) return;
  // The interpreter's kernels reduce blocks of 32 values and convert with widths 5 and 3.
  if (values == 32 && a == 5 && b == 3) {
    const auto* x = reinterpret_cast<const brain_float::bf16*>(data.data());
    const auto* w = reinterpret_cast<const brain_float::bf16*>(weights.data());
    const int r = static_cast<int>(rows), c = static_cast<int>(columns);
    if (brain_float::fast::MatMul(cpu::KernelIsa(), out.data(), x, w, r, 32, c, 32, r, c, {},
                                  {1, 1})) {
      return;
    }
  }
  const uint32_t groups = values / 4;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* d = &data[size_t{r} * values];
    for (uint32_t c = 0; c < columns; ++c) {
      const uint16_t* w = &weights[size_t{c} * values];
      brain_float::fp32Mac total;
      for (uint32_t g = 0; g < groups; ++g) {
        const brain_float::fp32Mac group = brain_float::MacGroupDot<4, true>(d + 4 * g, w + 4 * g);
        if (g == 0) {
          total = group;
        } else {
          total.Accumulate(group);
        }
      }
      out[size_t{r} * columns + c] = total.Normalize(a, b);
    }
  }
}

namespace {

// Whether the vector forms compute words of `lanes` lanes bit for bit: whole MAC groups, one
// block of at most 32 values per word and the widths 5 and 3 of the conversion to fp32.
bool VectorLanes(const axo::Arch& arch) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  return arch.channels >= 8 && lanes % 8 == 0 && lanes <= 64 && MacParameterA(arch) == 5 &&
         MacParameterB(arch) == 3;
}

}  // namespace

bool Bf16ConvPwVector(cpu::Isa isa, const axo::Convolution& c, const WeightMemory& weight_mem,
                      const DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch,
                      sparse::WeightDecompressor* dec) {
  constexpr uint32_t kMaxStride = 1u << 16;
  if (!VectorLanes(arch) || c.y_stride < 1 || c.x_stride < 1 || c.y_stride > kMaxStride ||
      c.x_stride > kMaxStride) {
    return false;
  }
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const uint32_t values = lanes / 2;
  const uint64_t taps = uint64_t{c.kernel_height} * c.kernel_width;
  const uint64_t pixels = uint64_t{c.output_height} * c.output_width;
  // The window: row r, column q is input row r - top_pad, column q - left_pad. A window far
  // larger than the reads (strides beyond the kernel) is left to the step form.
  const uint64_t rows = (uint64_t{c.output_height} - 1) * c.y_stride + c.kernel_height;
  const uint64_t columns = (uint64_t{c.output_width} - 1) * c.x_stride + c.kernel_width;
  if (taps > 0 && pixels > 0 &&
      (rows * columns > 4 * pixels * taps || rows * columns > INT32_MAX)) {
    return false;
  }
  std::vector<uint16_t> weights(taps * lanes * values);
  try {
    for (uint32_t tap = 0; tap < taps; ++tap) {
      if (dec != nullptr) dec->Decompress(c.pack_is_aligned, true, tap);
      const uint32_t base = c.weight_addr + tap * lanes;
      uint16_t* w = &weights[tap * lanes * values];
      for (uint32_t v = 0; v < values; ++v) {
        for (uint32_t oc = 0; oc < lanes; ++oc) {
          const auto lo = static_cast<uint8_t>(dec == nullptr ? weight_mem[2 * v][base + oc]
                                                              : dec->decompressed[2 * v][oc]);
          const auto hi = static_cast<uint8_t>(dec == nullptr ? weight_mem[2 * v + 1][base + oc]
                                                              : dec->decompressed[2 * v + 1][oc]);
          w[size_t{oc} * values + v] = static_cast<uint16_t>(hi << 8 | lo);
        }
      }
    }
  } catch (const std::out_of_range&) {
    return false;
  }
  if (taps == 0 || pixels == 0) return true;
  std::vector<uint16_t> window(rows * columns * values, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    const int64_t iy = static_cast<int64_t>(r) - int64_t{c.top_pad};
    if (iy < 0 || iy >= int64_t{c.input_height}) continue;
    for (uint64_t q = 0; q < columns; ++q) {
      const int64_t ix = static_cast<int64_t>(q) - int64_t{c.left_pad};
      if (ix < 0 || ix >= int64_t{c.input_width}) continue;
      const auto addr = static_cast<size_t>(c.input_addr + iy * c.input_stride + ix);
      uint16_t* word = &window[(r * columns + q) * values];
      for (uint32_t v = 0; v < values; ++v) {
        word[v] = static_cast<uint16_t>(data_mem[2 * v + 1][addr] << 8 | data_mem[2 * v][addr]);
      }
    }
  }
  // Without accumulation, output lanes whose weight words agree at every kernel position take
  // equal values (as the lanes past a layer's channels, all zero): one of them is computed, when
  // that saves vectors of the kernel, and copied to the others.
  std::vector<uint32_t> source(lanes);
  for (uint32_t oc = 0; oc < lanes; ++oc) source[oc] = oc;
  uint32_t computed = lanes;
  if (!c.accumulate) {
    std::vector<uint32_t> firsts;
    std::vector<uint64_t> hashes;
    const auto same = [&](uint32_t a, uint32_t b) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint16_t* w = &weights[tap * lanes * values];
        if (std::memcmp(w + size_t{a} * values, w + size_t{b} * values, values * 2) != 0) {
          return false;
        }
      }
      return true;
    };
    for (uint32_t oc = 0; oc < lanes; ++oc) {
      uint64_t hash = 14695981039346656037ull;
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint16_t* w = &weights[(tap * lanes + oc) * values];
        for (uint32_t v = 0; v < values; ++v) hash = (hash ^ w[v]) * 1099511628211ull;
      }
      size_t j = 0;
      while (j < firsts.size() && !(hashes[j] == hash && same(firsts[j], oc))) ++j;
      if (j == firsts.size()) {
        firsts.push_back(oc);
        hashes.push_back(hash);
      }
      source[oc] = static_cast<uint32_t>(j);
    }
    // The kernel takes at least four lanes and computes sixteen at a time.
    const auto vectors = [](size_t n) { return (std::max<size_t>(n, 4) + 15) / 16; };
    if (vectors(firsts.size()) < vectors(lanes)) {
      computed = static_cast<uint32_t>(std::max<size_t>(firsts.size(), 4));
      std::vector<uint16_t> kept(taps * computed * values);
      for (uint64_t tap = 0; tap < taps; ++tap) {
        for (uint32_t j = 0; j < computed; ++j) {
          const uint32_t oc = firsts[j < firsts.size() ? j : 0];
          std::memcpy(&kept[(tap * computed + j) * values], &weights[(tap * lanes + oc) * values],
                      values * 2);
        }
      }
      weights.swap(kept);
    } else {
      for (uint32_t oc = 0; oc < lanes; ++oc) source[oc] = oc;
    }
  }
  std::vector<float> out(computed * pixels, 0.0f);
  if (c.accumulate) {
    for (uint32_t oc = 0; oc < lanes; ++oc) {
      std::memcpy(&out[oc * pixels], &acc_mem[oc][c.output_addr], pixels * 4);
    }
  }
  CHECK(brain_float::fast::Conv2dLaidOut(
      isa, out.data(), window.data(), weights.data(), static_cast<int>(values),
      static_cast<int>(rows), static_cast<int>(columns), static_cast<int>(computed),
      static_cast<int>(c.kernel_height), static_cast<int>(c.kernel_width),
      static_cast<int>(c.output_height), static_cast<int>(c.output_width),
      ir::Strides{static_cast<int32_t>(c.y_stride), static_cast<int32_t>(c.x_stride)},
      c.accumulate));
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    std::memcpy(&acc_mem[oc][c.output_addr], &out[size_t{source[oc]} * pixels], pixels * 4);
  }
  return true;
}

}  // namespace orvik2c
}  // namespace nyra::sim
