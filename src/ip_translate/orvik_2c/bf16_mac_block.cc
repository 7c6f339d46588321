// One reduction block of the bf16 MAC array over many operand pairs.
#include "ip_translate/orvik_2c/bf16_mac_block.h"

#include <glog/logging.h>

#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "cpu_isa.h"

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

}  // namespace orvik2c
}  // namespace nyra::sim
