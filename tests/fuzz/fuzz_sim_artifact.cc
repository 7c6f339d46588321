// Fuzzing harness of the Simulator and Empty artifact readers and of the target reader
// (ForSim, ForEmpty, ReadArtifactTarget).
#include "artifact/artifact.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra::compile;
  const std::vector<std::uint8_t> bytes(data, data + size);
  nyra::fuzz::Refuses([&] { ReadArtifactTarget(bytes); });
  // The simulator executor's form of a function has no writer; reading must still succeed or
  // fail cleanly.
  nyra::fuzz::Refuses([&] { ForSim(bytes); });

  Identity identity;
  if (nyra::fuzz::Refuses([&] { identity = ForEmpty(bytes); })) return 0;
  if (ForEmpty(WriteEmptyArtifact(identity)) != identity) {
    nyra::fuzz::RoundTripFailed("Empty artifact");
  }
  return 0;
}
