// A device runtime without a board, for tests: host buffers per caller-visible area (none for
// an area of size 0, whose pointer is then null), and every
// operation reported to the host process's NyraFakeRuntimeEvent hook (fake_runtime_events.h),
// which may read the input buffers and fill the output buffers at each run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ip-api/ip_api.h"

class nyra::axo::IpApi::Impl {
 public:
  Impl(const std::string& arch, const Function& function, const Profiler& profiler);
  ~Impl();

  std::uint8_t* InputPtr(int idx);
  std::uint8_t* OutputPtr(int idx);
  const std::vector<std::uint8_t*>& Run();
  // 10, 20 and 30 microseconds per run.
  std::int64_t GetMetricInTime() const { return 10; }
  std::int64_t GetMetricIpTime() const { return 20; }
  std::int64_t GetMetricOutTime() const { return 30; }
  void EnablePowerMeasurementMode(int mode);
  // "board" with the rows 1, 2, 3 and 4, 5, 6; "rail" with the rows -7 and an empty one.
  std::vector<PowerMeasurementData> GetPowerData() const;

 private:
  std::map<int, std::vector<std::uint8_t>> inputs_;
  std::map<int, std::vector<std::uint8_t>> outputs_;
  std::vector<std::uint8_t*> output_list_;
};
