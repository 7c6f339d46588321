// The first-generation board runtime behind IpApi: loads a function's code and parameter bytes
// onto the board by DMA, prepares a host buffer and a descriptor chain for every input and
// output area of its I/O block, and at every run starts the input chains, programs and starts
// the IP once per sub-function (measuring power in modes 1 to 3), and starts the output chains.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ip-api-orvik/owned_transaction.h"
#include "ip-api/ip_api.h"
#include "ip-api/ip_api_frame.h"

namespace nyra::axo::power {
class OrvikPower;
}  // namespace nyra::axo::power

class nyra::axo::IpApi::Impl {
 public:
  // Throws std::invalid_argument "Main buffer is not enought" for an area that reaches beyond
  // the I/O block once rounded up to 32 bytes, and std::invalid_argument naming both idx values
  // for an input area whose rounded span overlaps another area; the pool and PCIe failures pass
  // through. Whatever was taken from the pools before a failure is returned.
  Impl(const std::string& arch, const Function& function, const Profiler& profiler);
  // Returns every card area, host block and descriptor table to the DMA manager's pools.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::uint8_t* InputPtr(int idx) { return inputs_[idx].Inf().host_ptr; }
  std::uint8_t* OutputPtr(int idx) { return outputs_[idx].Inf().host_ptr; }
  const std::vector<std::uint8_t*>& Run();
  std::int64_t GetMetricInTime() const { return times_.in; }
  std::int64_t GetMetricIpTime() const { return times_.ip; }
  std::int64_t GetMetricOutTime() const { return times_.out; }
  void EnablePowerMeasurementMode(int mode) { power_mode_ = mode; }
  std::vector<PowerMeasurementData> GetPowerData() const;

 private:
  struct IoBlock {
    DdrIndex ddr{};
    std::uint64_t addr = 0;
    std::uint64_t ip_addr = 0;
    std::uint64_t size = 0;
  };
  // The I/O block's card area, returned to the main pool when it goes.
  class OwnedBlock {
   public:
    OwnedBlock(DmaManager& manager, std::uint64_t size);
    ~OwnedBlock();
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    const IoBlock& Get() const { return block_; }

   private:
    DmaManager& manager_;
    IoBlock block_;
  };

  void PrepareArea(const Function& function, const IoArea& area, bool input);
  void LoadCode(const std::vector<std::uint8_t>& code);
  void LoadParameters(const std::vector<std::uint8_t>& params);
  void ProgramSubFunction(std::size_t index);
  void ProgramParameters();
  void RunIpOnce();
  void RunSubFunctions();
  void RunWithAdcSampler(power::OrvikPower& monitor);
  void RunWithManagementController(power::OrvikPower& monitor, bool low_profile);

  DmaManager& manager_;
  std::map<int, OwnedTransaction> inputs_;
  std::map<int, OwnedTransaction> outputs_;
  std::vector<std::uint8_t*> output_buffers_;
  std::vector<OwnedTransaction> code_;
  std::vector<OwnedTransaction> params_;
  // Records a later area of the same idx replaced; kept (their host buffers stay valid, as the
  // output list may point into them) and returned with the rest.
  std::vector<OwnedTransaction> replaced_;
  OwnedBlock block_;
  const Profiler* profiler_;
  PhaseTimes times_;
  std::vector<std::vector<std::int64_t>> orvik1_power_;
  std::vector<std::vector<std::int64_t>> soc_power_;
  std::vector<std::vector<std::int64_t>> board_power_;
  int power_mode_ = 0;
};
