// A runtime Impl for testing the IpApi frame: host blocks come from a ledger that records every
// block taken and given back, the IP phase takes a few milliseconds, and output 0 receives a
// copy of input 0. An architecture text of "refuse" makes construction fail part-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ip-api/ip_api.h"
#include "ip-api/ip_api_frame.h"

namespace nyra::axo::frame_test {

struct Ledger {
  std::vector<const void*> taken;
  std::vector<const void*> returned;
  std::int64_t block_size = -1;
};
Ledger& TheLedger();

// A host buffer from the ledger; a default one owns nothing.
class HostBlock {
 public:
  HostBlock() = default;
  explicit HostBlock(std::size_t size);
  ~HostBlock();
  HostBlock(HostBlock&& other) noexcept;
  HostBlock& operator=(HostBlock&& other) noexcept;

  std::uint8_t* host_ptr = nullptr;
  std::size_t size = 0;
};

}  // namespace nyra::axo::frame_test

class nyra::axo::IpApi::Impl {
 public:
  Impl(const std::string& arch, const Function& function, const Profiler& profiler);

  std::uint8_t* InputPtr(int idx) { return HostPtrOf(inputs_, idx); }
  std::uint8_t* OutputPtr(int idx) { return HostPtrOf(outputs_, idx); }
  const std::vector<std::uint8_t*>& Run();
  std::int64_t GetMetricInTime() const { return times_.in; }
  std::int64_t GetMetricIpTime() const { return times_.ip; }
  std::int64_t GetMetricOutTime() const { return times_.out; }
  void EnablePowerMeasurementMode(int) {}
  std::vector<PowerMeasurementData> GetPowerData() const { return {}; }

 private:
  std::map<int, frame_test::HostBlock> inputs_;
  std::map<int, frame_test::HostBlock> outputs_;
  std::vector<std::uint8_t*> output_ptrs_;
  const Profiler* profiler_;
  PhaseTimes times_;
};
