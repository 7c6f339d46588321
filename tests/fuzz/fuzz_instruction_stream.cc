// Fuzzing harness of the instruction-stream file reader (instructions::Restore).
#include <optional>

#include "fuzz/fuzz_support.h"
#include "virtual/instruction_stream.h"

// Restores a stream from a scratch file, then dumps and restores it again through the same path.
// Comparing two dumps, not the raw input, tolerates accepted input that the writer would lay out
// differently.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra::compile::instructions;
  const std::string& path = nyra::fuzz::WriteScratch(data, size);
  std::optional<CodeEmitter<InstructionVariant>> code;
  if (nyra::fuzz::Refuses([&] { code = Restore(path); })) return 0;

  Dump(*code, path);
  const std::vector<std::uint8_t> written = nyra::fuzz::ReadWholeFile(path);
  // Restore finishes before Dump starts overwriting the file.
  Dump(Restore(path), path);
  if (nyra::fuzz::ReadWholeFile(path) != written) {
    nyra::fuzz::RoundTripFailed("instruction-stream file");
  }
  return 0;
}
