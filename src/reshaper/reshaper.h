// Reference transpose with zero padding: the exact host result that the interpreter
// computes and that permutator programs must reproduce.
#pragma once

#include <vector>

#include "ir/tensor.h"

namespace nyra::reshaper {

// Length of an axis in the transposed output: its data plus the zeros around it.
inline int OutputSize(const ir::TransposeAxisData& axis) {
  return axis.extent + axis.pad_before + axis.pad_after;
}

// Fatal unless `perm` names every axis of `dim` exactly once.
void CheckReshaperParams(const std::vector<ir::TransposeAxisData>& dim,
                         const std::vector<int>& perm);

// Writes the whole padded transpose of the dense row-major `in` to `out`: output axis i
// is input axis perm[i]. Elements are `type_size` bytes.
void ReshaperImpl(void* out, const void* in, std::vector<ir::TransposeAxisData> dims,
                  std::vector<int> perm, int type_size);

}  // namespace nyra::reshaper
