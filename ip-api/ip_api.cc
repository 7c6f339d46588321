// The IpApi wrapper, CreateIpApi and the I/O block sizing, shared by every runtime library.
// Each library compiles this source with its own IpApi::Impl.
#include "ip-api/ip_api.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <ip_api_impl.h>

#include "ip-api/ip_api_frame.h"

namespace nyra::axo {

IpApi::IpApi(const std::string& arch, const Function& function, const Profiler& profiler)
    : impl_(std::make_unique<Impl>(arch, function, profiler)) {}

IpApi::~IpApi() = default;

std::uint8_t* IpApi::InputPtr(int idx) { return impl_->InputPtr(idx); }
std::uint8_t* IpApi::OutputPtr(int idx) { return impl_->OutputPtr(idx); }
const std::vector<std::uint8_t*>& IpApi::Run() { return impl_->Run(); }
std::int64_t IpApi::GetMetricInTime() { return impl_->GetMetricInTime(); }
std::int64_t IpApi::GetMetricIpTime() { return impl_->GetMetricIpTime(); }
std::int64_t IpApi::GetMetricOutTime() { return impl_->GetMetricOutTime(); }
void IpApi::EnablePowerMeasurementMode(int mode) { impl_->EnablePowerMeasurementMode(mode); }
std::vector<PowerMeasurementData> IpApi::GetPowerData() { return impl_->GetPowerData(); }

namespace {

void CheckNotNegative(std::int64_t value, const char* what, std::size_t subfunction,
                      const IoArea* area) {
  if (value >= 0) return;
  std::string where = "sub-function " + std::to_string(subfunction);
  if (area != nullptr) where += " area idx " + std::to_string(area->idx);
  throw std::invalid_argument("I/O block: " + where + " has a negative " + what + " (" +
                              std::to_string(value) + ")");
}

}  // namespace

std::int64_t IoBlockSize(const Function& function) {
  std::int64_t area_end = 0;
  std::int64_t working_size = 0;
  for (std::size_t s = 0; s < function.subfunctions.size(); ++s) {
    const Function::SubFunction& sub = function.subfunctions[s];
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const IoArea& area : *areas) {
        CheckNotNegative(area.start, "start", s, &area);
        CheckNotNegative(area.size, "size", s, &area);
        area_end = std::max<std::int64_t>(area_end, std::int64_t{area.start} + area.size);
      }
    }
    CheckNotNegative(sub.spill_size, "working size", s, nullptr);
    working_size = std::max<std::int64_t>(working_size, sub.spill_size);
  }
  const std::int64_t block = area_end + working_size;
  if (block > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("I/O block of " + std::to_string(block) +
                                " bytes exceeds 2147483647 bytes");
  }
  return block;
}

std::int64_t MicrosecondsBetween(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
}

}  // namespace nyra::axo

std::unique_ptr<nyra::axo::IpApi> CreateIpApi(const std::string& arch,
                                              const nyra::axo::Function& function,
                                              const nyra::axo::Profiler& profiler) {
  return std::make_unique<nyra::axo::IpApi>(arch, function, profiler);
}
