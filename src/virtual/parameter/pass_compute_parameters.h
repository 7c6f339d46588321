// The parameter records of every function and the packed parameter buffer built from them,
// the pass that computes them with the packer of the target's IP generation, and the log
// report of how far each function's weights compress.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile {
class CCfg;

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

// The generic IP configurations: int8 convolutions, int8 activations and int8 upsampling.
// Each operator() computes the record of one node kind; a kind without an operator() in the
// concrete packer gets no record.
class LatestParameterPacker : public ParameterPacker {
 public:
  const Relations& relations;
  const Arch& arch;
  const CCfg& ccfg;

  LatestParameterPacker(const Relations& relations, const Arch& arch, const CCfg& ccfg)
      : relations(relations), arch(arch), ccfg(ccfg) {}

  void DoIt() override;

  std::optional<ParameterVariant> operator()(const ir::QuantizedConv2d& node) const;
  std::optional<ParameterVariant> operator()(const ir::QuantizedTransConv2d& node) const;
  std::optional<ParameterVariant> operator()(const ir::ActRegular& node) const;
  std::optional<ParameterVariant> operator()(const ir::ActResidual& node) const;
  std::optional<ParameterVariant> operator()(const ir::Upsampling& node) const;

 protected:
  // Walks the relation index in node-id order and adds the record that packer T computes
  // for each node it handles; ids in that order are the key order of the records.
  template <typename T>
  void Impl() {
    T& self = static_cast<T&>(*this);
    for (const auto& [id, node] : relations.ops) {
      const std::string& name = id;
      node.Visit([&](const auto& op) {
        if constexpr (requires { self(op); }) {
          const std::optional<ParameterVariant> record = self(op);
          if (record.has_value()) Add(name, *record);
        }
      });
    }
  }
};

// The first-generation chip: its own activation blocks, the rest as the generic IPs.
class Orvik1ParameterPacker : public LatestParameterPacker {
 public:
  using LatestParameterPacker::LatestParameterPacker;
  using LatestParameterPacker::operator();

  void DoIt() override;

  std::optional<ParameterVariant> operator()(const ir::ActRegular& node) const;
  std::optional<ParameterVariant> operator()(const ir::ActResidual& node) const;
};

// The second-generation chip: compressible int8 and bf16 convolutions, matrix multiplies and
// the bf16 kinds; int8 activations and upsampling as the generic IPs.
class Orvik2cParameterPacker : public LatestParameterPacker {
 public:
  using LatestParameterPacker::LatestParameterPacker;
  using LatestParameterPacker::operator();

  void DoIt() override;

  std::optional<ParameterVariant> operator()(const ir::Conv2d& node) const;
  std::optional<ParameterVariant> operator()(const ir::QuantizedConv2d& node) const;
  std::optional<ParameterVariant> operator()(const ir::TransConv2d& node) const;
  std::optional<ParameterVariant> operator()(const ir::MatMul& node) const;
  std::optional<ParameterVariant> operator()(const ir::UpsamplingFp& node) const;
  std::optional<ParameterVariant> operator()(const ir::ActRegularBf16& node) const;
  std::optional<ParameterVariant> operator()(const ir::ActResidualBf16& node) const;
  std::optional<ParameterVariant> operator()(const ir::ActInternal& node) const;
  std::optional<ParameterVariant> operator()(const ir::ConvertType& node) const;
  std::optional<ParameterVariant> operator()(const ir::Transpose& node) const;
};

}  // namespace parameter

// The records of every function of `module`, each function's offsets from 0, computed by the
// packer of the architecture's IP generation: the first-generation chip (IsOrvik1), else the
// generic IPs without has_axo2, else the second-generation chip. Every function gets an
// entry, also without records. Throws std::invalid_argument for an architecture
// CheckParameterArch rejects, before any node is visited; the errors of the relation index and
// of the compute functions pass through.
ParameterContainer PassComputeParameters(const ir::InternalModule& module, const Arch& arch,
                                         const CCfg& ccfg);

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
