// Canonical form of matrix-layout shapes.
#include "virtual/bf16/standardise_matmul_shape.h"

#include <stdexcept>
#include <string>

namespace nyra::compile {
namespace {

// Runs before the dimensions are indexed, so a layout that disagrees with its rank throws instead
// of reading unset entries.
void CheckRank(const ir::Shape& shape, int32_t expected) {
  if (shape.rank != expected) {
    throw std::runtime_error("Unpack size incorrect for rank " + std::to_string(shape.rank) +
                             ". Provided " + std::to_string(expected));
  }
}

}  // namespace

ir::Shape StandariseMatMulShape(const ir::Shape& shape) {
  ir::Shape result = shape;
  if (shape.layout == ir::layout::NHW) {
    CheckRank(shape, 3);
    if (shape.shape[1] == 1 && shape.shape[0] >= 2) {
      // [8, 1, 64] becomes [1, 8, 64]; rank, layout and element count stay valid, so only the
      // dimensions are replaced.
      result.shape = {1, shape.shape[0], shape.shape[2]};
    }
  } else if (shape.layout == ir::layout::HW) {
    CheckRank(shape, 2);
    // The rank drops from 2 to 1, so a new shape is built.
    if (shape.shape[0] == 1) result = ir::Shape({shape.shape[1]}, ir::layout::W);
  }
  return result;
}

}  // namespace nyra::compile
