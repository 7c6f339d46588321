// Fuzzing harness of the quantized module reader (LoadNyraQuantizedModule).
#include <optional>

#include "fuzz/fuzz_support.h"
#include "quantizer/quantized_module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  const std::vector<unsigned char> bytes(data, data + size);
  std::optional<ir::Module> module;
  if (fuzz::Refuses([&] { module = quantizer::LoadNyraQuantizedModule(bytes, "f"); })) return 0;

  // What was accepted is written again and must read back to the same bytes.
  const std::vector<unsigned char> written = quantizer::SerializeGraph(*module);
  if (quantizer::SerializeGraph(quantizer::LoadNyraQuantizedModule(written, "f")) != written) {
    fuzz::RoundTripFailed("quantized module");
  }
  return 0;
}
