// The Achronix card runtime behind IpApi: one compiled function placed in the end-point memory
// (the I/O block, the code of each sub-function, one weight block per weight-load unit), run
// sub-function by sub-function through the IP's 32-bit registers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip-api/ip_api.h"
#include "ip-api/ip_api_frame.h"

namespace nyra::axo::achronix {

// The IP's registers (32-bit, by byte offset); a 64-bit address goes low half first.
inline constexpr std::uint32_t kControl = 0x38;
inline constexpr std::uint32_t kStatus = 0x3C;
inline constexpr std::uint32_t kCodeAddress = 0x40;
inline constexpr std::uint32_t kInputAddress = 0x48;
inline constexpr std::uint32_t kWeightAddress = 0x50;  // unit u at kWeightAddress + 8u
inline constexpr int kMaxWeightUnits = 3;

struct DeviceArea {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};

struct Block {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// The pool blocks of one function, returned to the end-point memory when it goes (also when its
// construction failed part-way): every weight block, every code block, then the I/O block.
class CardBlocks {
 public:
  CardBlocks() = default;
  ~CardBlocks();
  CardBlocks(const CardBlocks&) = delete;
  CardBlocks& operator=(const CardBlocks&) = delete;

  Block io;
  bool has_io = false;
  std::vector<Block> code;
  std::vector<Block> weights;
};

}  // namespace nyra::axo::achronix

class nyra::axo::IpApi::Impl {
 public:
  // Places the function on the card. Throws std::runtime_error for an architecture text
  // that does not parse, std::runtime_error "Current runtime only supports 3 weight module" for
  // more weight-load units, and the pool's or the transfers' errors; blocks already taken go
  // back to the pool.
  Impl(const std::string& arch, const Function& function, const Profiler& profiler);

  std::uint8_t* InputPtr(int idx) { return input_buffers_[idx].get(); }
  std::uint8_t* OutputPtr(int idx) { return output_buffers_[idx].get(); }
  // Throws std::runtime_error "Fail to transfer data to device" or "Fail to receive data from
  // device" for a transfer that did not complete, and when the IP has not finished by the
  // deadline.
  const std::vector<std::uint8_t*>& Run();
  std::int64_t GetMetricInTime() const { return times_.in; }
  std::int64_t GetMetricIpTime() const { return times_.ip; }
  std::int64_t GetMetricOutTime() const { return times_.out; }
  void EnablePowerMeasurementMode(int) {}
  std::vector<PowerMeasurementData> GetPowerData() const { return {}; }

 private:
  std::map<int, std::unique_ptr<std::uint8_t[]>> input_buffers_;
  std::map<int, achronix::DeviceArea> input_areas_;
  std::map<int, std::unique_ptr<std::uint8_t[]>> output_buffers_;
  std::map<int, achronix::DeviceArea> output_areas_;
  std::vector<std::uint8_t*> output_list_;
  achronix::CardBlocks blocks_;
  std::int32_t weight_load_units_ = 0;
  const Profiler* profiler_;
  PhaseTimes times_;
};
