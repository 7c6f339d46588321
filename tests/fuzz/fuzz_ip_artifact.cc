// Fuzzing harness of the IP and Verilator artifact readers (ForIP, ReadVerilatorSettings).
#include <optional>

#include "artifact/artifact.h"
#include "fuzz/fuzz_support.h"

namespace {

using nyra::compile::ExecutionTarget;
using Bytes = std::vector<std::uint8_t>;

// The artifact that the writer makes of what the readers took from `bytes`.
Bytes Rewrite(const Bytes& bytes) {
  const nyra::execute::IpModule module = nyra::compile::ForIP(bytes);
  nyra::compile::IpArtifactHeader header;
  header.target = nyra::compile::ReadArtifactTarget(bytes);
  header.batch_cutting_factor = module.batch_cutting_factor;
  header.arch = module.arch;
  if (header.target == ExecutionTarget::VerilatorSimulator) {
    const nyra::compile::VerilatorSettings settings = nyra::compile::ReadVerilatorSettings(bytes);
    header.verilator_sim_arch = settings.verilator_sim_arch;
    header.sim_freq_mhz = settings.sim_freq_mhz;
  }
  return nyra::compile::WriteIpArtifact(header, module.functions, module.qtz_map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  nyra::fuzz::Refuses([&] { nyra::compile::ReadVerilatorSettings(bytes); });
  std::optional<Bytes> written;
  if (nyra::fuzz::Refuses([&] { written = Rewrite(bytes); })) return 0;
  if (Rewrite(*written) != *written) nyra::fuzz::RoundTripFailed("IP artifact");
  return 0;
}
