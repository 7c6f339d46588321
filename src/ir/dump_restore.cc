// Reading and writing saved IR graph files through the bounded libnop reader.
#include "ir/dump_restore.h"

#include <cstdint>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>

#include <nop/serializer.h>

#include "base/nop_utils.h"
#include "base/user_error.h"

namespace nyra::ir {

namespace backwards_comp {

Graph _GraphV0::UpgradeToCurrVersion() {
  Graph graph;
  graph.operators = operators;
  return graph;
}

}  // namespace backwards_comp

namespace {

// The whole file, or nothing when it cannot be opened or read. The file is read as it
// is on disk, so no length stored inside it decides how much memory is taken.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  try {
    // The stream buffer throws when a read fails (a directory opens but cannot be read);
    // the iterators bypass the stream, so the failure arrives here and not as a state bit.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                    std::istreambuf_iterator<char>()};
    if (file.bad()) return std::nullopt;
    return bytes;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

}  // namespace

template <typename T>
std::optional<T> _TryRestore(const std::string& path) {
  const auto bytes = ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  // The bounded reader fails every request for more bytes than the file holds, so a
  // length that lies ends the attempt instead of allocating for it.
  nop::Deserializer<BoundedBufferReader> deserializer(bytes->data(), bytes->size());
  T value{};
  try {
    auto status = deserializer.Read(&value);
    if (!status) return std::nullopt;
  } catch (const std::runtime_error&) {
    // The readers of stored shapes and element types reject values no writer produces.
    return std::nullopt;
  }
  return value;
}

template std::optional<Graph> _TryRestore<Graph>(const std::string& path);
template std::optional<backwards_comp::_GraphV0> _TryRestore<backwards_comp::_GraphV0>(
    const std::string& path);

Graph RestoreFunc(const std::string& path) {
  if (auto graph = _TryRestore<Graph>(path)) return std::move(*graph);
  if (auto old = _TryRestore<backwards_comp::_GraphV0>(path)) return old->UpgradeToCurrVersion();
  ThrowDeserializationError("Invalid graph load from '" + path + "'");
}

void DumpFunc(const Graph& graph, const std::string& path) {
  const std::vector<std::uint8_t> bytes = NopSerialize(graph);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot open '" + path + "' to write the graph");
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("Cannot write the graph to '" + path + "'");
}

}  // namespace nyra::ir
