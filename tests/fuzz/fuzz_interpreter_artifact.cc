// Fuzzing harness of the interpreter artifact reader (ReadInterpreterArtifact).
#include <optional>

#include "artifact/artifact.h"
#include "fuzz/fuzz_support.h"

// Reads and rewrites the input once, then demands that a second pass reproduces those bytes
// exactly. Only the first pass may refuse; an exception in the second one escapes as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra::compile;
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::optional<std::vector<std::uint8_t>> written;
  if (nyra::fuzz::Refuses(
          [&] { written = WriteInterpreterArtifact(ReadInterpreterArtifact(bytes)); })) {
    return 0;
  }
  if (WriteInterpreterArtifact(ReadInterpreterArtifact(*written)) != *written) {
    nyra::fuzz::RoundTripFailed("interpreter artifact");
  }
  return 0;
}
