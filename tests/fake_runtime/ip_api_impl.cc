// The fake device runtime: buffers sized by the areas' byte sizes, filled with 0xEE so that
// bytes a host leaves alone are visible, and every operation reported through the host's hook.
#include "ip_api_impl.h"

#include <dlfcn.h>

namespace {

using Hook = void (*)(const char*, int, std::uint8_t*, int);

// Looks the hook up by name among the process's global symbols at each call, so the library needs
// no link-time reference to it. If the lookup finds none, the report is dropped.
void Report(const char* what, int idx = 0, std::uint8_t* data = nullptr, int size = 0) {
  auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "NyraFakeRuntimeEvent"));
  if (hook != nullptr) hook(what, idx, data, size);
}

// Runs when the library is unloaded by dlclose, or at process exit.
__attribute__((destructor)) void ReportUnload() { Report("unload"); }

constexpr std::uint8_t kUntouched = 0xEE;

}  // namespace

nyra::axo::IpApi::Impl::Impl(const std::string&, const Function& function, const Profiler&) {
  for (const Function::SubFunction& sub : function.subfunctions) {
    for (const IoArea& area : sub.inputs) {
      // An index used by several areas keeps one buffer, and the last size wins: 4 then 8 leaves 8
      // bytes, all 0xEE.
      if (!area.is_internal && area.size > 0) inputs_[area.idx].assign(area.size, kUntouched);
    }
    for (const IoArea& area : sub.outputs) {
      if (!area.is_internal && area.size > 0) outputs_[area.idx].assign(area.size, kUntouched);
    }
  }
  // Pointers are taken only after every assign, because a later one could reallocate. The map
  // orders them by index: outputs 7 and 1 are listed as 1, 7.
  for (auto& [idx, buffer] : outputs_) output_list_.push_back(buffer.data());
  // What the board would be loaded with: the parameters, then every sub-function's image.
  std::vector<std::uint8_t> loaded = function.params;
  for (const Function::SubFunction& sub : function.subfunctions) {
    loaded.insert(loaded.end(), sub.code.begin(), sub.code.end());
  }
  Report("create", static_cast<int>(function.params.size()), loaded.data(),
         static_cast<int>(loaded.size()));
}

nyra::axo::IpApi::Impl::~Impl() { Report("destroy"); }

std::uint8_t* nyra::axo::IpApi::Impl::InputPtr(int idx) {
  // Uses find, since operator[] would insert an empty buffer that Run would then report.
  auto it = inputs_.find(idx);
  return it == inputs_.end() ? nullptr : it->second.data();
}

std::uint8_t* nyra::axo::IpApi::Impl::OutputPtr(int idx) {
  auto it = outputs_.find(idx);
  return it == outputs_.end() ? nullptr : it->second.data();
}

const std::vector<std::uint8_t*>& nyra::axo::IpApi::Impl::Run() {
  Report("run");
  for (auto& [idx, buffer] : inputs_) {
    Report("run-input", idx, buffer.data(), static_cast<int>(buffer.size()));
  }
  // Outputs follow all inputs, and the hook overwrites them in place, so the pointers in
  // output_list_ stay valid across runs.
  for (auto& [idx, buffer] : outputs_) {
    Report("run-output", idx, buffer.data(), static_cast<int>(buffer.size()));
  }
  return output_list_;
}

void nyra::axo::IpApi::Impl::EnablePowerMeasurementMode(int mode) { Report("power-mode", mode); }

std::vector<nyra::axo::PowerMeasurementData> nyra::axo::IpApi::Impl::GetPowerData() const {
  return {{.name = "board", .rows = {{1, 2, 3}, {4, 5, 6}}}, {.name = "rail", .rows = {{-7}, {}}}};
}
