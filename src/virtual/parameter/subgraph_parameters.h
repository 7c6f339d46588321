// Parameter records: the blob of hardware parameters that one node needs in the IP's
// parameter memory, with the scalars code generation reads to address and interpret it,
// and the typed lookup of one node's record.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "reshaper/permutator.h"
#include "sparse/compress_search.h"
#include "sparse/weight_compress.h"

namespace nyra::compile::parameter {

// Every record starts with `offset` (the blob's byte offset in its function's packed
// parameter buffer, 0 until the packer assigns it) and `data` (the blob).

// Type conversion.
struct NodeParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
};

// Int8 convolution, generic and first-generation IP.
struct ConvParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t input_zp = 0;
};

// Descriptor of one weight chunk of a second-generation convolution.
struct WeightPackInfo {
  bool packed = false;  // the chunk is stored compressed
  sparse::PackingType type = sparse::PackingType::ALIGNED;
  sparse::PackingMethod method = sparse::PackingMethod::MASK;
  // The block-information byte the IP's weight decompressor reads: the common group depth of
  // an aligned packing (its row stride per sub-kernel), 0 for an unaligned one, whose depths
  // travel in the packed rows.
  uint8_t block_info = 0;
  uint64_t packed_rows = 0;  // rows of `channels` bytes of the compressed chunk
  uint64_t rows = 0;         // rows of the chunk as stored uncompressed
};

// Convolutions and matrix multiplies of the second-generation chip.
struct Orvik2ConvParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t input_zp = 0;
  std::vector<WeightPackInfo> pack_info;
  sparse::SparseStatistics sparsity;
  bool can_pack = false;
};

struct ActRegularParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t act_type = 0;
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req_size = 0;
  int32_t leaky_size = 0;
  bool has_bias = false;
  bool has_act = false;
  bool has_req0 = false;
  bool has_req1 = false;
  bool has_leaky = false;
};

struct ActRegularBf16Parameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  uint32_t lut_off = 0;
  uint32_t bias_off = 0;
  uint16_t lut_scale = 0;  // bf16 bit pattern
  uint16_t lut_zp = 0;     // bf16 bit pattern
  uint32_t act_type = 0;
  uint32_t group_size = 0;
  uint32_t word_size = 0;
};

struct ActRegularOrvik1Parameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t act_type = 0;
  int32_t input_zp = 0;
  int32_t output_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req_size = 0;
  int32_t leaky_size = 0;
  bool has_bias = false;
  bool has_act = false;
  bool has_req = false;
  bool has_leaky = false;
};

struct ActResidualParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t act_type = 0;
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  int32_t input2_zp = 0;
  int32_t output2_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req0_size = 0;
  int32_t req1_size = 0;
  int32_t leaky_size = 0;
  bool has_act = false;
  bool has_leaky = false;
};

struct ActResidualBf16Parameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  uint32_t lut_off = 0;
  uint32_t bias_off = 0;
  uint16_t lut_scale = 0;  // bf16 bit pattern
  uint16_t lut_zp = 0;     // bf16 bit pattern
  uint32_t act_type = 0;
  uint32_t group_size = 0;
  uint32_t word_size = 0;
};

struct ActResidualOrvik1Parameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t act_type = 0;
  int32_t input0_zp = 0;
  int32_t output_zp = 0;
  int32_t input1_zp = 0;
  int32_t input2_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req0_size = 0;
  int32_t req1_size = 0;
  int32_t leaky_size = 0;
  bool has_act = false;
  bool has_leaky = false;
};

// Int8 and bf16 upsampling coordinate tables.
struct UpsamplingParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  int32_t entry_size = 0;
  int32_t height_entries = 0;
  int32_t width_entries = 0;
};

// Transpose: the permutator programs.
struct ReshaperParameter {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  std::vector<reshaper::PermutatorRun> runs;
  uint64_t code_size = 0;
};

// The alternative index is the record number; keep the order.
using ParameterVariant =
    std::variant<NodeParameter, ConvParameter, Orvik2ConvParameter, ActRegularParameter,
                 ActRegularBf16Parameter, ActRegularOrvik1Parameter, ActResidualParameter,
                 ActResidualBf16Parameter, ActResidualOrvik1Parameter, UpsamplingParameter,
                 ReshaperParameter>;

// One function's records keyed by node name (the node's output tensor id), in byte-wise
// name order: the order in which the blobs lie in the packed parameter buffer.
using NodeParameterMap = std::map<std::string, ParameterVariant>;

// A copy of the record of node `id`, which must exist and be of type T (fatal checks).
template <typename T>
const T GetParam(const NodeParameterMap& params, const std::string& id) {
  CHECK(params.contains(id)) << "Parameter container doesn't have data for node '" << id
                             << "'; expected type " << typeid(T).name();
  const ParameterVariant p = params.at(id);
  CHECK(std::holds_alternative<T>(p))
      << "Parameter for '" << id << "' is not of type " << typeid(T).name();
  return std::get<T>(p);
}

}  // namespace nyra::compile::parameter

namespace nyra::compile {
using parameter::NodeParameterMap;
using parameter::ParameterVariant;
}  // namespace nyra::compile
