// Packing of parameter records into one function's buffer and the offsets the packer gives.
#include "virtual/parameter/pass_compute_parameters.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace nyra::compile {
namespace {

const std::vector<uint8_t>& BlobOf(const ParameterVariant& record) {
  return std::visit([](const auto& r) -> const std::vector<uint8_t>& { return r.data; }, record);
}

}  // namespace

std::vector<uint8_t> ParameterContainer::Pack(const std::string& graph_id) const {
  CHECK(parameters.contains(graph_id));
  const NodeParameterMap& records = parameters.at(graph_id);
  uint64_t total = 0;
  for (const auto& [name, record] : records) total += BlobOf(record).size();
  if (total >= kMaxPackedParameterBytes) {
    throw std::runtime_error("Parameters of function '" + graph_id + "' take " +
                             std::to_string(total) +
                             " bytes; a packed parameter buffer must stay below 2^31 bytes");
  }
  std::vector<uint8_t> packed(total, 0);
  int32_t position = 0;
  for (const auto& [name, record] : records) {
    const std::vector<uint8_t>& blob = BlobOf(record);
    std::copy(blob.begin(), blob.end(), packed.begin() + position);
    position += static_cast<int32_t>(blob.size());
  }
  return packed;
}

namespace parameter {

void ParameterPacker::Add(const std::string& name, const ParameterVariant& record) {
  ParameterVariant copy = record;
  const uint64_t size = BlobOf(copy).size();
  if (next_offset + size >= kMaxPackedParameterBytes) {
    throw std::runtime_error("Parameters of node '" + name + "' take the packed buffer to " +
                             std::to_string(next_offset + size) +
                             " bytes; a packed parameter buffer must stay below 2^31 bytes");
  }
  std::visit([&](auto& r) { r.offset = next_offset; }, copy);
  next_offset += size;
  node_parameters.insert_or_assign(name, std::move(copy));
}

}  // namespace parameter
}  // namespace nyra::compile
