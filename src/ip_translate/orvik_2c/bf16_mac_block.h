// The bf16 MAC array's value of one data word against one weight word, for many pairs at once:
// the products of the words' bf16 values taken four at a time, the groups added in the wide
// accumulator and the total converted to fp32 with the array's widths. The convolution and
// matrix models reduce to it, one tap or one reduction block at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace nyra::sim {
inline namespace orvik2c {

// The words of `rows` data and `columns` weight operands, `values` bf16 values each
// (`values` / 4 MAC groups), row after row. out[r × columns + c] = the fp32 value of data word
// r against weight word c, converted with widths a and b. With 32 values and the widths 5 and
// 3 the products run on the vector kernels of the interpreter, bit for bit the MAC array's.
void MacBlockValues(const std::vector<uint16_t>& data, uint32_t rows,
                    const std::vector<uint16_t>& weights, uint32_t columns, uint32_t values,
                    int32_t a, int32_t b, std::vector<float>& out);

}  // namespace orvik2c
}  // namespace nyra::sim
