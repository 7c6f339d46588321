// The loader that opens the device runtime plug-in a host chooses for the IP target
// (DeviceRunTarget, nyra/execute.h) and binds its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "nyra/execute.h"

namespace nyra::axo {
class IpApi;
struct Function;
struct Profiler;
}  // namespace nyra::axo

namespace nyra::execute {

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
