// Opens device runtime plug-ins by their bare file names and prints the device choice.
#include "runtime/runtime_loader.h"

#include <dlfcn.h>

#include <map>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "base/user_error.h"
#include "ip-api/ip_api.h"

namespace nyra::execute {
namespace {

const char* RuntimeFileName(DeviceRunTarget v) {
  if (v == DeviceRunTarget::NONE) {
    FailCheck<std::invalid_argument>("v != DeviceRunTarget::NONE",
                                     "Cannot call IP runtime providing a DeviceRunTarget of NONE");
  }
  switch (v) {
    case DeviceRunTarget::ORVIK1:
      return "libaxo-ip-runtime-orvik1.so";
    case DeviceRunTarget::XILINX_U50:
      return "libaxo-ip-runtime-xilinx.so";
    case DeviceRunTarget::INTEL_IA420:
      return "libaxo-ip-runtime-intel.so";
    case DeviceRunTarget::ACHRONIX:
      return "libaxo-ip-runtime-achronix.so";
    case DeviceRunTarget::NONE:
      break;
  }
  FailCheck<std::invalid_argument>("false", "Unsupported runtime library version: " +
                                                std::to_string(static_cast<std::int32_t>(v)));
}

const char* DlErrorText() {
  const char* text = dlerror();
  return text == nullptr ? "" : text;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const DeviceRunTarget& target) {
  static const std::map<DeviceRunTarget, std::string> to_string = {
      {DeviceRunTarget::NONE, "NONE"},
      {DeviceRunTarget::ORVIK1, "Orvik 1"},
      {DeviceRunTarget::XILINX_U50, "Xilinx U50"},
      {DeviceRunTarget::INTEL_IA420, "Intel IA420"},
      {DeviceRunTarget::ACHRONIX, "Achronix"},
  };
  return os << to_string.at(target);
}

RuntimeLib::RuntimeLib(DeviceRunTarget target) {
  const char* file = RuntimeFileName(target);
  dl_handle_ = dlopen(file, RTLD_LAZY);
  if (dl_handle_ == nullptr) {
    FailCheck("dl_handle_ != nullptr",
              std::string("Failed to open shared library: ") + DlErrorText());
  }
  create_ip_api_func_ = reinterpret_cast<CreateIpApiFn>(dlsym(dl_handle_, "CreateIpApi"));
  if (create_ip_api_func_ == nullptr) {
    // The error text must be read before dlclose can replace it.
    const std::string message =
        std::string("Could not bind function CreateIpApi(): ") + DlErrorText();
    dlclose(dl_handle_);
    dl_handle_ = nullptr;
    FailCheck("create_ip_api_func_ != nullptr", message);
  }
}

RuntimeLib::~RuntimeLib() { dlclose(dl_handle_); }

std::unique_ptr<axo::IpApi> RuntimeLib::CreateIpApi(const std::string& arch,
                                                    const axo::Function& function,
                                                    const axo::Profiler& profiler) {
  return create_ip_api_func_(arch, function, profiler);
}

}  // namespace nyra::execute
