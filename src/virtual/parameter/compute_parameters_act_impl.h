// Parameter blobs of the activation unit's int8 work: the activation blocks of the generic
// and second-generation IPs, those of the first-generation chip, and the upsampling
// coordinate tables. Every blob is rows of `channels` bytes, byte c of a row belonging to
// channel lane c; the compute functions are pure and return the record with offset 0.
#pragma once

#include <cstdint>

#include "virtual/parameter/subgraph_parameters.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::ir {
struct ActRegular;
struct ActResidual;
struct Upsampling;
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

}  // namespace nyra::compile::parameter
