// The 16-bit matrix-vector product, one clone per vector width on x86-64.
#include "ip_translate/orvik_2c/int16_dot.h"

namespace nyra::sim {

#if defined(__x86_64__)
#define NYRA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define NYRA_VECTOR_CLONES
#endif

NYRA_VECTOR_CLONES
void MatVecAdd16(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols, uint32_t* out) {
  for (uint32_t r = 0; r < rows; ++r) {
    const int16_t* row = w + static_cast<uint64_t>(r) * cols;
    uint32_t sum = 0;
    for (uint32_t c = 0; c < cols; ++c) {
      sum += static_cast<uint32_t>(int32_t{row[c]} * int32_t{in[c]});
    }
    out[r] += sum;
  }
}

#undef NYRA_VECTOR_CLONES

}  // namespace nyra::sim
