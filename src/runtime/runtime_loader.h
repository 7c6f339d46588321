// The device runtime a host chooses for the IP target, its printer, and the loader that opens
// the chosen runtime plug-in and binds its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace nyra::axo {
class IpApi;
struct Function;
struct Profiler;
}  // namespace nyra::axo

namespace nyra::execute {

enum class DeviceRunTarget : std::int32_t {
  NONE = 0,
  ORVIK1 = 1,
  XILINX_U50 = 2,
  INTEL_IA420 = 3,
  ACHRONIX = 4,
};

// "NONE", "Orvik 1", "Xilinx U50", "Intel IA420", "Achronix"; another value throws
// std::out_of_range.
std::ostream& operator<<(std::ostream& os, const DeviceRunTarget& target);

// One opened device runtime plug-in ("libaxo-ip-runtime-<board>.so", found by the dynamic
// loader's own search) with its bound CreateIpApi. Every IpApi it creates must be destroyed
// before the loader, since their code lives in the plug-in. Opening or binding failures are
// thrown: std::invalid_argument for NONE or an unknown value, std::runtime_error with the
// dynamic loader's text for a file that cannot be opened or lacks the factory.
class RuntimeLib {
 public:
  explicit RuntimeLib(DeviceRunTarget target);
  ~RuntimeLib();
  RuntimeLib(const RuntimeLib&) = delete;
  RuntimeLib& operator=(const RuntimeLib&) = delete;

  std::unique_ptr<axo::IpApi> CreateIpApi(const std::string& arch, const axo::Function& function,
                                          const axo::Profiler& profiler);

 private:
  using CreateIpApiFn = std::unique_ptr<axo::IpApi> (*)(const std::string&, const axo::Function&,
                                                        const axo::Profiler&);

  void* dl_handle_ = nullptr;
  CreateIpApiFn create_ip_api_func_ = nullptr;
};

}  // namespace nyra::execute
