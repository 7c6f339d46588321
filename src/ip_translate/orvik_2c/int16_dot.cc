// The 16-bit matrix-vector product, one clone per vector width on x86-64.
#include "ip_translate/orvik_2c/int16_dot.h"

namespace nyra::sim {
namespace {

// kCols 0: `cols` columns, known only at run time.
template <uint32_t kCols>
inline void AddRows(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols,
                    uint32_t* out) {
  const uint32_t count = kCols != 0 ? kCols : cols;
  for (uint32_t r = 0; r < rows; ++r) {
    const int16_t* row = w + static_cast<uint64_t>(r) * count;
    uint32_t sum = 0;
    for (uint32_t c = 0; c < count; ++c) {
      sum += static_cast<uint32_t>(int32_t{row[c]} * int32_t{in[c]});
    }
    out[r] += sum;
  }
}

}  // namespace

#if defined(__x86_64__)
#define NYRA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define NYRA_VECTOR_CLONES
#endif

NYRA_VECTOR_CLONES
void MatVecAdd16(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols, uint32_t* out) {
  // Rows of 64 columns (64 lanes) get a loop of known length, which the compiler unrolls.
  if (cols == 64) {
    AddRows<64>(w, in, rows, cols, out);
  } else {
    AddRows<0>(w, in, rows, cols, out);
  }
}

#undef NYRA_VECTOR_CLONES

}  // namespace nyra::sim
