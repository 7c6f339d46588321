// Parameter blobs of the activation unit: the int8 activation blocks of the generic and
// second-generation IPs and of the first-generation chip, the bf16 activation blocks with their
// lookup tables, type conversions, transposes, and the int8 and bf16 upsampling coordinate
// tables. Every blob is rows of `channels` bytes, byte c of a row belonging to channel lane c;
// the compute functions are pure and return the record with offset 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::brain_float {
class PwLaBase;
}  // namespace nyra::brain_float

namespace nyra::ir {
struct ActInternal;
struct ActRegular;
struct ActRegularBf16;
struct ActResidual;
struct ActResidualBf16;
struct ConvertType;
struct Transpose;
struct Upsampling;
struct UpsamplingFp;
enum class ActApproxBf16Type : std::int32_t;
enum class ActInternalOp : std::int32_t;
}  // namespace nyra::ir

namespace nyra::compile {
class Relations;
}  // namespace nyra::compile

namespace nyra::compile::parameter {

// Bytes of one channel group, (8 * act + (leaky ? 9 : 4) + K) * channels * w_width / 8 with
// K = 10, 15, 5 and 10 in that order: 14, 19, 9 and 14 rows at w_width 8, plus 8 rows for the
// act block and 5 for the leaky block.
int32_t ActRegularParamsByteSize(const Arch& arch, bool act, bool leaky);
int32_t ActResidualParamsByteSize(const Arch& arch, bool act, bool leaky);
int32_t ActRegularParamsByteSizeOrvik1(const Arch& arch, bool act, bool leaky);
int32_t ActResidualParamsByteSizeOrvik1(const Arch& arch, bool act, bool leaky);

// Per channel group: bias, [act], req0, req1, [leaky] blocks. The constants are looked up in
// `relations.ops` (std::out_of_range "map::at" for an unknown id). Throws
// std::invalid_argument for an architecture CheckParameterArch rejects, and
// std::runtime_error naming the node for a constant of the wrong kind, an empty scale or
// zero-point constant, or an input-scale constant with more than one value but fewer than
// the channels that get parameters (one value serves every channel).
ActRegularParameter ComputeActRegularParameters(const ir::ActRegular& node,
                                                const Relations& relations, const Arch& arch);
// Per channel group: bias, [act], req0, req1, req2, [leaky] blocks; errors as above.
ActResidualParameter ComputeActResidualParameters(const ir::ActResidual& node,
                                                  const Relations& relations, const Arch& arch);

// First-generation chip: per-channel bounds in the accumulator domain and one (regular) or
// two (residual) requantisation blocks; errors as above.
ActRegularOrvik1Parameter ComputeActRegularOrvik1Parameters(const ir::ActRegular& node,
                                                            const Relations& relations,
                                                            const Arch& arch);
ActResidualOrvik1Parameter ComputeActResidualOrvik1Parameters(const ir::ActResidual& node,
                                                              const Relations& relations,
                                                              const Arch& arch);

// The row table then the column table of 8-byte entries (low source index, high source
// index, 16-bit weight multiplier, 0, weight shift), each padded with zero entries to a
// multiple of channels / 8. Throws std::runtime_error "Unknown upsampling method: " for a
// method other than "nearest_neighbor", "bilinear" and "linear".
UpsamplingParameter ComputeUpsamplingParameters(const ir::Upsampling& node,
                                                const Relations& relations, const Arch& arch);

// ---- Second-generation bf16 work ----

// Rows per channel group of a bf16 activation blob: 8 with a lookup table (act_type not
// None), else 4. The architecture is not read.
int ActRegularBf16ParamsWordSize(const Arch& arch, const ir::ActRegularBf16& node);
int ActResidualBf16ParamsWordSize(const Arch& arch, const ir::ActResidualBf16& node);

// The scale, zero point, slopes and offsets of a 64-segment table.
void ExtractLUT(const brain_float::PwLaBase& table, brain_float::bf16& scale,
                brain_float::bf16& zero_point, std::vector<brain_float::bf16>& a,
                std::vector<brain_float::bf16>& b);

// The table of an approximated activation; the scale and zero point are reset to zero first
// and None leaves a and b untouched. Throws std::runtime_error "Check failed: false Activation
// type <name> is not currently supported." for HardSigmoid, HardSwish and values outside the
// enum, and std::runtime_error naming the bounds for a HardTanh whose lower bound is not below
// its upper bound.
void GetLUTFromType(ir::ActApproxBf16Type type, double slope, double lower, double upper,
                    std::vector<brain_float::bf16>& a, std::vector<brain_float::bf16>& b,
                    brain_float::bf16& scale, brain_float::bf16& zero_point);
// The table of an element-wise op: Exp (base-2 exponential), Sqrt or Inv; any other op has no
// table and is fatal.
void GetLUTFromType(ir::ActInternalOp op, std::vector<brain_float::bf16>& a,
                    std::vector<brain_float::bf16>& b, brain_float::bf16& scale,
                    brain_float::bf16& zero_point);

// Per channel group of the bias constant (values past the last whole group are not stored):
// the fp32 bias as four byte planes, then, with a table, the four table rows (slope low and
// high byte, offset low and high byte; segment c in lane c, lanes 64 and above zero). Throws
// std::invalid_argument for an architecture CheckParameterArch rejects, std::out_of_range for
// an unknown bias id, std::runtime_error naming the node for a bias that is not a
// FloatVecConstant, and GetLUTFromType's errors.
ActRegularBf16Parameter ComputeActRegularBf16Parameters(const ir::ActRegularBf16& node,
                                                        const Relations& relations,
                                                        const Arch& arch);
ActResidualBf16Parameter ComputeActResidualBf16Parameters(const ir::ActResidualBf16& node,
                                                          const Relations& relations,
                                                          const Arch& arch);

// The residual constant in bf16 (a W-layout vector once per batch, each copy padded to whole
// rows; a matrix in column blocks of channels / 2), then, from the next row boundary, the
// four table rows of the approximated activation or of the element-wise op. Throws
// std::runtime_error "Check failed: !(has_approx_lut && has_internal_lut) Can't have both an
// internal LUT Op with an approx LUT op", std::runtime_error naming the node for a matrix
// residual whose value count is not N * H * W, std::out_of_range for an unknown residual id,
// and the errors of CheckParameterArch and GetLUTFromType.
ActResidualBf16Parameter ComputeActInternalBf16Parameters(const ir::ActInternal& node,
                                                          const Relations& relations,
                                                          const Arch& arch);

// Scale and zero point of every channel entry, padded to whole rows: fp32 zero point then
// scale (four byte planes each) for Int32 to BrainFloat16, else bf16 scale then zero point
// (two byte planes each). A per-tensor conversion (no C in the output layout) repeats the
// first values in every entry. Throws std::out_of_range for an unknown id or too few values,
// std::runtime_error "Check failed: r.ops.at(n.scale.id).is<ir::FloatVecConstant>() ..." (or
// the zero-point form) naming the node for a constant of another kind, and the errors of
// CheckParameterArch.
NodeParameter ComputeConvertTypeParameters(const ir::ConvertType& node, const Relations& relations,
                                           const Arch& arch);

// The permutator run of the transpose and its instructions packed to 64 bytes each. The
// architecture is not read; the code generator's errors pass through.
ReshaperParameter ComputeTransposeParameters(const ir::Transpose& node, const Arch& arch);

// The row table then the column table of 8-byte entries (low source index, high source
// index, bf16 weight of the high source, 0), each padded with zero entries to a multiple of
// channels / 8. Throws std::runtime_error "Unknown upsampling method: " as the int8 form and
// std::invalid_argument for an architecture CheckParameterArch rejects.
UpsamplingParameter ComputeUpsamplingBf16Parameters(const ir::UpsamplingFp& node,
                                                    const Relations& relations, const Arch& arch);

// The source position that each of `out` output positions along an axis of `in` positions reads
// by nearest-neighbour sampling in both forms' tables: the upper neighbour where the source
// coordinate lies more than one half past the lower one, clamped into the axis.
std::vector<int32_t> NearestTableSources(int32_t in, int32_t out, const std::string& coord_mode);

}  // namespace nyra::compile::parameter
