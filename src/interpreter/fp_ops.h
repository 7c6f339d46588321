// The float32 and bf16 resampling kernel: scales the height and width of a rank-4 (N, C, H, W)
// tensor by nearest-neighbour or bilinear interpolation with the coordinate transformation modes
// "align_corners", "half_pixel" and "asymmetric", and the float32 upsampling operator on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::execute::interpreter {

// Writes every element of `output` (extents of `out_shape`) from `input` (extents of
// `in_shape`); both are rank 4 and agree in N and C. `method` is "nearest_neighbor", "linear" or
// "bilinear"; an unknown mode, then an unknown method, is a fatal check. With "align_corners" an
// output extent of 1 reads source coordinate 0 on that axis.
void ExecuteUpsamplingFp32(float* output, const float* input, const ir::Shape& in_shape,
                           const ir::Shape& out_shape, const std::string& method,
                           const std::string& coordinate_transformation_mode);

// The same on bf16 data: bilinear weights and every intermediate result are rounded to bf16.
void ExecuteUpsamplingBf16(brain_float::bf16* output, const brain_float::bf16* input,
                           const ir::Shape& in_shape, const ir::Shape& out_shape,
                           const std::string& method,
                           const std::string& coordinate_transformation_mode);

// The source index that nearest-neighbour sampling reads for each of `out_len` output positions
// along an axis of `in_len` positions, as both functions above sample; the mode must be one of
// the three above (std::out_of_range otherwise).
std::vector<std::int64_t> NearestSourceIndices(const std::string& coordinate_transformation_mode,
                                               std::int64_t in_len, std::int64_t out_len);

// Upsampling of float32 data with the node's method and coordinate mode. Tensors that are not
// rank 4, disagree in N or C, or leave nothing to read from are refused when the node is bound
// (std::runtime_error naming it).
class UpsamplingFpImpl final : public InterpreterOpImpl_<ir::UpsamplingFp> {
 public:
  UpsamplingFpImpl(const ir::UpsamplingFp& node, const compile::Relations& relations,
                   BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
