// Fuzzing harness of the saved IR graph reader (RestoreFunc).
#include <optional>

#include "fuzz/fuzz_support.h"
#include "ir/dump_restore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  const std::string& path = fuzz::WriteScratch(data, size);
  std::optional<ir::Graph> graph;
  if (fuzz::Refuses([&] { graph = ir::RestoreFunc(path); })) return 0;

  // What was accepted is written in the current version and must read back to the same.
  ir::DumpFunc(*graph, path);
  const std::vector<std::uint8_t> written = fuzz::ReadWholeFile(path);
  ir::DumpFunc(ir::RestoreFunc(path), path);
  if (fuzz::ReadWholeFile(path) != written) fuzz::RoundTripFailed("saved IR graph");
  return 0;
}
