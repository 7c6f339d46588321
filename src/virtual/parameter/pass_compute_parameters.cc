// Packing of parameter records into one function's buffer, the packers of the three IP
// generations with the offsets they give, and the weight-compression report.
#include "virtual/parameter/pass_compute_parameters.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "config/arch.h"
#include "config/ccfg.h"
#include "config/compile_checks.h"
#include "sparse/compress_search.h"
#include "virtual/parameter/compute_parameters_act_impl.h"
#include "virtual/parameter/compute_parameters_conv_impl.h"
#include "virtual/parameter/parameter_arch_check.h"

namespace nyra::compile {
namespace {

// The lambda spells out its reference return type because a deduced one would return a copy of the
// blob and leave the caller with a dangling reference. The result lives only as long as the
// record.
const std::vector<uint8_t>& BlobOf(const ParameterVariant& record) {
  return std::visit([](const auto& r) -> const std::vector<uint8_t>& { return r.data; }, record);
}

// One row of the compression table; a value wider than its cell pushes the rest right.
void ReportRow(std::ostringstream& out, const std::string& id, uint64_t orig_size,
               const std::string& can_pack, uint64_t pack_size, double data_percent) {
  // A record without rows would divide by zero, so it is shown as 100 percent. Otherwise 640 bytes
  // packed to 160 give 25.00.
  const double ratio =
      orig_size == 0 ? 100.0
                     : static_cast<double>(pack_size) / static_cast<double>(orig_size) * 100.0;
  // A setw holds for one output only and is repeated per cell, whereas the fixed notation, the
  // precision and the right alignment are set once on the stream by BuildWeightCompressionReport.
  out << "| " << std::setw(21) << id << " | " << std::setw(8) << can_pack << " | " << std::setw(10)
      << DisplaySize(orig_size) << " | " << std::setw(10) << DisplaySize(pack_size) << " | "
      << std::setw(12) << ratio << "%"
      << " | " << std::setw(6) << data_percent << " % |\n";
}

}  // namespace

// Concatenates the blobs in the map's iteration order and does not read the records' offsets. The
// offsets given by ParameterPacker::Add therefore match this buffer only while the map iterates in
// the order of the Add calls and each name was added once.
std::vector<uint8_t> ParameterContainer::Pack(const std::string& graph_id) const {
  // An unknown function id ends the process here instead of throwing.
  CHECK(parameters.contains(graph_id));
  const NodeParameterMap& records = parameters.at(graph_id);
  uint64_t total = 0;
  for (const auto& [name, record] : records) total += BlobOf(record).size();
  // The sum is kept in 64 bits and tested before the allocation; staying below the limit also
  // keeps the int32_t position below from overflowing.
  if (total >= kMaxPackedParameterBytes) {
    throw std::runtime_error("Parameters of function '" + graph_id + "' take " +
                             std::to_string(total) +
                             " bytes; a packed parameter buffer must stay below 2^31 bytes");
  }
  std::vector<uint8_t> packed(total, 0);
  int32_t position = 0;
  // Blobs of 64, 0 and 32 bytes start at 0, 64 and 64 in a 96-byte buffer: there is no padding,
  // and an empty blob shares its offset with the next one.
  for (const auto& [name, record] : records) {
    const std::vector<uint8_t>& blob = BlobOf(record);
    std::copy(blob.begin(), blob.end(), packed.begin() + position);
    position += static_cast<int32_t>(blob.size());
  }
  return packed;
}

namespace parameter {

// Works on a copy because the offset has to be written into the record. The size test comes before
// any member changes, so a throw leaves next_offset and node_parameters as they were.
void ParameterPacker::Add(const std::string& name, const ParameterVariant& record) {
  ParameterVariant copy = record;
  const uint64_t size = BlobOf(copy).size();
  if (next_offset + size >= kMaxPackedParameterBytes) {
    throw std::runtime_error("Parameters of node '" + name + "' take the packed buffer to " +
                             std::to_string(next_offset + size) +
                             " bytes; a packed parameter buffer must stay below 2^31 bytes");
  }
  // The offset must be taken before next_offset advances: with next_offset at 64, a 32-byte blob
  // gets offset 64 and the next record 96.
  std::visit([&](auto& r) { r.offset = next_offset; }, copy);
  next_offset += size;
  node_parameters.insert_or_assign(name, std::move(copy));
}

void LatestParameterPacker::DoIt() { Impl<LatestParameterPacker>(); }

std::optional<ParameterVariant> LatestParameterPacker::operator()(
    const ir::QuantizedConv2d& node) const {
  return ComputeConvParameters(node, relations, arch, ccfg);
}

std::optional<ParameterVariant> LatestParameterPacker::operator()(
    const ir::QuantizedTransConv2d& node) const {
  return ComputeConvParameters(node, relations, arch, ccfg);
}

std::optional<ParameterVariant> LatestParameterPacker::operator()(
    const ir::ActRegular& node) const {
  return ComputeActRegularParameters(node, relations, arch);
}

std::optional<ParameterVariant> LatestParameterPacker::operator()(
    const ir::ActResidual& node) const {
  return ComputeActResidualParameters(node, relations, arch);
}

std::optional<ParameterVariant> LatestParameterPacker::operator()(
    const ir::Upsampling& node) const {
  return ComputeUpsamplingParameters(node, relations, arch);
}

void Orvik1ParameterPacker::DoIt() { Impl<Orvik1ParameterPacker>(); }

std::optional<ParameterVariant> Orvik1ParameterPacker::operator()(
    const ir::ActRegular& node) const {
  return ComputeActRegularOrvik1Parameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik1ParameterPacker::operator()(
    const ir::ActResidual& node) const {
  return ComputeActResidualOrvik1Parameters(node, relations, arch);
}

void Orvik2cParameterPacker::DoIt() { Impl<Orvik2cParameterPacker>(); }

// The node type selects the weight format: this overload rounds float weights to bf16, while the
// quantized one keeps int8 weights and reads an input zero point. The configuration matters here,
// since it helps decide whether chunks may be compressed.
std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(const ir::Conv2d& node) const {
  return ComputeConvOrvik2Parameters(node, relations, arch, ccfg);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::QuantizedConv2d& node) const {
  return ComputeConvOrvik2Parameters(node, relations, arch, ccfg);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::TransConv2d& node) const {
  return ComputeConvOrvik2Parameters(node, relations, arch, ccfg);
}

// A product of two non-constant operands still returns a record, with an empty blob, and not an
// empty optional. Output types other than Int32 and Float32 throw.
std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(const ir::MatMul& node) const {
  return ComputeMatMulBf16Parameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::UpsamplingFp& node) const {
  return ComputeUpsamplingBf16Parameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::ActRegularBf16& node) const {
  return ComputeActRegularBf16Parameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::ActResidualBf16& node) const {
  return ComputeActResidualBf16Parameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::ActInternal& node) const {
  return ComputeActInternalBf16Parameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::ConvertType& node) const {
  return ComputeConvertTypeParameters(node, relations, arch);
}

std::optional<ParameterVariant> Orvik2cParameterPacker::operator()(
    const ir::Transpose& node) const {
  return ComputeTransposeParameters(node, arch);
}

}  // namespace parameter

namespace {

// One function's records by the packer P.
template <typename P>
NodeParameterMap PackFunction(const Relations& relations, const Arch& arch, const CCfg& ccfg) {
  // A fresh packer per function keeps offsets relative to that function's own buffer. DoIt has to
  // run before node_parameters is read.
  P packer(relations, arch, ccfg);
  packer.DoIt();
  return packer.node_parameters;
}

}  // namespace

ParameterContainer PassComputeParameters(const ir::InternalModule& module, const Arch& arch,
                                         const CCfg& ccfg) {
  // Every blob is laid out for these bounds; refuse the architecture before any work.
  parameter::CheckParameterArch(arch);
  // This flag is tested before has_axo2, so it decides the packer whatever has_axo2 says.
  const bool orvik1 = IsOrvik1(arch);
  ParameterContainer container;
  for (const auto& [name, graph] : module.functions) {
    const Relations relations(graph);
    NodeParameterMap records;
    if (orvik1) {
      records = PackFunction<parameter::Orvik1ParameterPacker>(relations, arch, ccfg);
    } else if (!arch.has_axo2) {
      records = PackFunction<parameter::LatestParameterPacker>(relations, arch, ccfg);
    } else {
      records = PackFunction<parameter::Orvik2cParameterPacker>(relations, arch, ccfg);
    }
    // The function name used as key here is the graph_id that Pack looks up.
    container.parameters.insert_or_assign(name, std::move(records));
  }
  return container;
}

std::string DisplaySize(uint64_t bytes) {
  static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The comparison is strict and the step decimal: 1000 bytes print as 1000.00 B, 1500 as 1.50 KB.
  // The second condition stops at TB, so larger values just grow in that unit.
  while (value > 1000.0 && unit + 1 < UNITS.size()) {
    value /= 1000.0;
    ++unit;
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value << " " << UNITS[unit];
  return text.str();
}

std::pair<bool, std::string> BuildWeightCompressionReport(const NodeParameterMap& params,
                                                          const Arch& arch) {
  // A cell has ReportRow's width plus two dashes for the padding: 21 gives 23, and the ratio's 12
  // plus its percent sign gives 15. Change the widths, this border and the header together.
  static const std::string bl =
      "+-----------------------+----------+------------+------------+---------------+----------+\n";
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << std::right;
  out << bl
      << "|               Node ID | Can Pack |  Orig Size |  Pack Size | Packing Ratio |   Data % "
         "|\n"
      << bl;
  bool can_pack = false;
  uint64_t total_orig = 0;
  uint64_t total_packed = 0;
  sparse::SparseStatistics total_stats;
  for (const auto& [id, variant] : params) {
    // MatMul records have this type too, but carry no pack_info, so they appear with size 0 and
    // ratio 100.
    const auto* record = std::get_if<parameter::Orvik2ConvParameter>(&variant);
    if (record == nullptr) continue;
    can_pack = can_pack || record->can_pack;
    // Row counts are summed in 32 bits from the low 32 bits of each descriptor's count.
    uint32_t orig_rows = 0;
    uint32_t packed_rows = 0;
    // A raw chunk counts the same on both sides. With 64 channels and a 3 x 3 kernel a chunk has
    // 576 rows; one packed to 144 and one raw give 1152 against 720 rows, a ratio of 62.50.
    for (const parameter::WeightPackInfo& info : record->pack_info) {
      orig_rows += static_cast<uint32_t>(info.rows);
      packed_rows += static_cast<uint32_t>(info.packed ? info.packed_rows : info.rows);
    }
    const int64_t orig_size = int64_t{static_cast<int32_t>(orig_rows)} * arch.channels;
    const int64_t packed_size = int64_t{static_cast<int32_t>(packed_rows)} * arch.channels;
    total_orig += static_cast<uint64_t>(orig_size);
    total_packed += static_cast<uint64_t>(packed_size);
    // Counts are summed instead of averaging the rows' percentages, so a large weight tensor
    // weighs more in the total than a small one.
    total_stats.used += record->sparsity.used;
    total_stats.total += record->sparsity.total;
    ReportRow(out, id, static_cast<uint64_t>(orig_size), record->can_pack ? "TRUE" : "FALSE",
              static_cast<uint64_t>(packed_size), record->sparsity.UsedPercentage());
  }
  out << bl;
  ReportRow(out, "TOTAL Graph", total_orig, "", total_packed, total_stats.UsedPercentage());
  out << bl;
  return {can_pack, out.str()};
}

void PassReportCompressedWeights(const ParameterContainer& container, const Arch& arch) {
  for (const auto& [name, params] : container.parameters) {
    const auto [can_pack, report] = BuildWeightCompressionReport(params, arch);
    // One record that may be packed is enough to log the table, even if its chunks were all stored
    // raw. The leading newline keeps the log prefix off the top border.
    if (can_pack) LOG(INFO) << "\n" << report;
  }
}

}  // namespace nyra::compile
