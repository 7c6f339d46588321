// The device runtime boundary: the object a runtime plug-in creates for one compiled function,
// the profiling switch and the power series it reports, and the factory the main library binds.
// The main library and every runtime plug-in compile this header; the types cross by layout, so
// keep the virtual operations in their order and the members as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "artifact/translated_function.h"

namespace nyra::axo {

// The caller's profiling switch. A runtime keeps its address and reads the flag at every run,
// so the owner keeps it alive as long as the runtime objects created with it.
struct Profiler {
  bool enabled = false;
};

// One power series: per sub-function (in the function's order) one row with one value per
// sample, the sample's power summed over the series' rails, in milliwatts.
struct PowerMeasurementData {
  std::string name;
  std::vector<std::vector<std::int64_t>> rows;
};

// One compiled function loaded onto a board. Everything the function needs there (card memory,
// host buffers, prepared transfers) is owned from construction to destruction. Each runtime
// library defines its own Impl; the operations below only forward to it.
class IpApi {
 public:
  class Impl;

  // Builds the Impl from the three arguments of CreateIpApi; its exceptions propagate.
  IpApi(const std::string& arch, const Function& function, const Profiler& profiler);
  virtual ~IpApi();
  IpApi(const IpApi&) = delete;
  IpApi& operator=(const IpApi&) = delete;

  // The host buffer of input or output `idx`, the same at every call; null for an index that
  // no area carries.
  virtual std::uint8_t* InputPtr(int idx);
  virtual std::uint8_t* OutputPtr(int idx);
  // Inputs to the board, every sub-function in order, outputs back to the host buffers.
  // Returns the list of output host buffers, valid while this object lives.
  virtual const std::vector<std::uint8_t*>& Run();
  // Phase times of the last run made with profiling on, in microseconds; 0 before one.
  virtual std::int64_t GetMetricInTime();
  virtual std::int64_t GetMetricIpTime();
  virtual std::int64_t GetMetricOutTime();
  // Only the first-generation board measures power; other runtimes ignore the mode and
  // report no series.
  virtual void EnablePowerMeasurementMode(int mode);
  virtual std::vector<PowerMeasurementData> GetPowerData();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nyra::axo

// The only symbol a runtime plug-in exports and the main library binds by this plain name. Its
// signature is made of library types: both sides are built from these declarations.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::unique_ptr<nyra::axo::IpApi> CreateIpApi(
    const std::string& arch, const nyra::axo::Function& function,
    const nyra::axo::Profiler& profiler);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
