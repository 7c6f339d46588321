// Fuzzing harness of the compiler configuration reader (CCfg::FromString).
#include <optional>

#include "config/ccfg.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nyra::compile::CCfg;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<CCfg> config;
  if (nyra::fuzz::Refuses([&] { config = CCfg::FromString(text); }) || !config) return 0;
  // The listing has no reader; an accepted text must give the same configuration again, and
  // a copy must hold the same values.
  const std::string listing = config->ToString(0);
  const CCfg copy = *config;
  if (CCfg::FromString(text)->ToString(0) != listing || copy.ToString(0) != listing) {
    nyra::fuzz::RoundTripFailed("compiler configuration");
  }
  return 0;
}
