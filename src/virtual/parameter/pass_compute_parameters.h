// The parameter records of every function and the packed parameter buffer built from them,
// the packer base that collects one function's records and gives each its offset, and the
// log report of how far each function's weights compress.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "virtual/parameter/subgraph_parameters.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile {

// A function's packed parameter buffer must stay below this size: offsets and sizes are
// handled as 32-bit signed integers downstream.
inline constexpr uint64_t kMaxPackedParameterBytes = uint64_t{1} << 31;

// The records of every function of a module, keyed by function name.
struct ParameterContainer {
  std::map<std::string, NodeParameterMap> parameters;

  // The blobs of function `graph_id` concatenated in key order, with no header or padding.
  // The function must be present (fatal check); a buffer of 2^31 bytes or more throws
  // std::runtime_error naming the function.
  std::vector<uint8_t> Pack(const std::string& graph_id) const;
};

namespace parameter {

// Collects one function's records. Records must be added in increasing key order, so that
// each record's offset (the running total of the sizes added before it) is where Pack puts
// its blob. Packers live on the stack and are never destroyed through a base pointer.
class ParameterPacker {
 public:
  NodeParameterMap node_parameters;
  uint64_t next_offset = 0;

  // Stores a copy of `record` under `name` with `offset` set to the running total, and
  // advances the total by the blob size. An existing entry is overwritten. Throws
  // std::runtime_error naming the node when the total would reach 2^31 bytes.
  void Add(const std::string& name, const ParameterVariant& record);

  // Computes and adds the records of every node of the packer's function.
  virtual void DoIt() = 0;

 protected:
  ParameterPacker() = default;
  ParameterPacker(const ParameterPacker&) = default;
  ParameterPacker& operator=(const ParameterPacker&) = default;
  ~ParameterPacker() = default;
};

}  // namespace parameter

// Logs at INFO level, for every function with weights that may be packed, a line break and
// its weight-compression report.
void PassReportCompressedWeights(const ParameterContainer& container, const Arch& arch);

// The table of the second-generation convolution and matrix-multiply records of one
// function: per node the weight size before and after packing, the packing ratio and the
// share of non-zero weights, then the totals. The flag tells whether any node may pack.
std::pair<bool, std::string> BuildWeightCompressionReport(const NodeParameterMap& params,
                                                          const Arch& arch);

// The byte count with two decimals in the largest unit of "B", "KB", "MB", "GB", "TB" (steps
// of 1000) that leaves it at most 1000 ("1000.00 B", "1.23 KB"); larger counts stay in TB.
std::string DisplaySize(uint64_t bytes);

}  // namespace nyra::compile
