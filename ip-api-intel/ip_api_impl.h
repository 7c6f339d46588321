// The Intel card runtime behind IpApi: one compiled function placed in card memory (the I/O
// block and one weight copy in bank 0, the code of each sub-function and a second weight copy in
// bank 1), run sub-function by sub-function through the IP's registers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip-api/ip_api.h"
#include "ip-api/ip_api_frame.h"

namespace nyra::axo::intel {

// The IP's registers (64-bit, by byte offset).
inline constexpr std::uint64_t kControl = 0xA00;
inline constexpr std::uint64_t kStatus = 0xA08;
inline constexpr std::uint64_t kCodeAddress = 0xA10;
inline constexpr std::uint64_t kInputAddress = 0xA18;
inline constexpr std::uint64_t kWeightAddress = 0xA20;  // unit u at kWeightAddress + 8u

// One input or output area on the card.
struct DeviceArea {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};

// One block of the card-memory pool.
struct Block {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// The pool blocks of one function, returned when it goes (also when its construction failed
// part-way): every weight copy to its bank, every code block to bank 1, then the I/O block.
class CardBlocks {
 public:
  CardBlocks() = default;
  ~CardBlocks();
  CardBlocks(const CardBlocks&) = delete;
  CardBlocks& operator=(const CardBlocks&) = delete;

  Block io;
  bool has_io = false;
  std::vector<Block> code;
  std::vector<Block> weights;  // copy i in bank i
};

}  // namespace nyra::axo::intel

class nyra::axo::IpApi::Impl {
 public:
  // Places the function on the card. Throws std::runtime_error for an architecture text
  // that does not parse, std::invalid_argument for input (or output) areas whose moved bytes
  // (their size rounded up to 64) reach into another one, and the pool's or the transfers'
  // errors; blocks already taken go back to the pool.
  Impl(const std::string& arch, const Function& function, const Profiler& profiler);

  std::uint8_t* InputPtr(int idx) { return input_buffers_[idx].get(); }
  std::uint8_t* OutputPtr(int idx) { return output_buffers_[idx].get(); }
  const std::vector<std::uint8_t*>& Run();
  std::int64_t GetMetricInTime() const { return times_.in; }
  std::int64_t GetMetricIpTime() const { return times_.ip; }
  std::int64_t GetMetricOutTime() const { return times_.out; }
  void EnablePowerMeasurementMode(int) {}
  std::vector<PowerMeasurementData> GetPowerData() const { return {}; }

 private:
  std::map<int, std::unique_ptr<std::uint8_t[]>> input_buffers_;
  std::map<int, intel::DeviceArea> input_areas_;
  std::map<int, std::unique_ptr<std::uint8_t[]>> output_buffers_;
  std::map<int, intel::DeviceArea> output_areas_;
  std::vector<std::uint8_t*> output_list_;
  intel::CardBlocks blocks_;
  std::int32_t weight_load_units_ = 0;
  const Profiler* profiler_;
  PhaseTimes times_;
};
