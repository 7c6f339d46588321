// Canonical form of matrix-layout shapes: a batch of single-row matrices becomes one matrix of
// those rows, a single-row matrix becomes a vector.
#pragma once

#include "ir/tensor.h"

namespace nyra::compile {

// NHW [N, 1, W] with N >= 2 becomes [1, N, W]; HW [1, W] becomes W [W]; every other shape is
// returned unchanged. Throws std::runtime_error "Unpack size incorrect for rank <rank>.
// Provided <expected>" for an NHW shape whose rank is not 3 or an HW shape whose rank is not 2.
ir::Shape StandariseMatMulShape(const ir::Shape& shape);

}  // namespace nyra::compile
