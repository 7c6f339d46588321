// The Xilinx card runtime behind IpApi: one compiled function in XRT buffer objects (the I/O
// block with a sub-buffer per input and output area, the code of each sub-function, one full
// weight copy per weight-load unit), run sub-function by sub-function as one kernel start each.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ip-api-xilinx/xrt_manager.h"
#include "ip-api/ip_api.h"
#include "ip-api/ip_api_frame.h"

namespace nyra::axo::xilinx {

// Kernel arguments.
inline constexpr int kZeroArgument = 0;
inline constexpr int kCodeArgument = 6;
inline constexpr int kIoArgument = 7;
inline constexpr int kWeightArgument = 8;  // weight buffer i at 8 + i

}  // namespace nyra::axo::xilinx

class nyra::axo::IpApi::Impl {
 public:
  // Creates and fills the buffer objects. Throws std::runtime_error for an architecture
  // text that does not parse, and XRT's errors.
  Impl(const std::string& arch, const Function& function, const Profiler& profiler);

  std::uint8_t* InputPtr(int idx) { return input_ptrs_[idx]; }
  std::uint8_t* OutputPtr(int idx) { return output_ptrs_[idx]; }
  const std::vector<std::uint8_t*>& Run();
  std::int64_t GetMetricInTime() const { return times_.in; }
  std::int64_t GetMetricIpTime() const { return times_.ip; }
  std::int64_t GetMetricOutTime() const { return times_.out; }
  void EnablePowerMeasurementMode(int) {}
  std::vector<PowerMeasurementData> GetPowerData() const { return {}; }

 private:
  XrtBuffer io_block_;
  std::vector<std::uint8_t*> output_list_;
  std::unordered_map<int, std::uint8_t*> input_ptrs_;
  std::unordered_map<int, std::uint8_t*> output_ptrs_;
  std::unordered_map<int, XrtBuffer> input_subs_;
  std::unordered_map<int, XrtBuffer> output_subs_;
  std::vector<XrtBuffer> code_;
  std::vector<XrtBuffer> weights_;
  const Profiler* profiler_;
  PhaseTimes times_;
};
