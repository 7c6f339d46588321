// Steering of the FT4222 stand-in: whether a bridge is connected, which of its calls fail, and
// the AD7291 ADC at I2C address 0x2F behind it. The ADC answers each 16-byte read with the
// eight words the test set (channel number in bits 15 to 12, code in bits 11 to 0) once it has
// been sent the command bytes 0x00 0xFF 0x20 0x01.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ft4222/ft4222.h"

namespace nyra::platform::ft4222 {

inline constexpr std::uint16_t kAd7291Address = 0x2F;
// Status the stand-in gives for a refused call unless the test chose another.
inline constexpr std::uint32_t kFailedStatus = 4;

// The calls whose status a test can set.
enum class Call { kOpen, kGetVersion, kInit, kGetStatus, kUnInitialize, kClose };

class FakeFt4222 {
 public:
  // The one bridge of the process.
  static FakeFt4222& Instance();

  // A connected bridge, every call succeeding, every ADC word channel c with code 0, no
  // failing reads or writes, the counters at 0.
  void Reset();

  void SetConnected(bool connected);
  void SetStatus(Call call, std::uint32_t status);
  // Words (channel << 12 | code) of every 16-byte read; the i-th word is sent i-th.
  void SetAdcWords(const std::array<std::uint16_t, 8>& words);
  // Codes per channel: word c is c << 12 | codes[c].
  void SetAdcCodes(const std::array<std::uint16_t, 8>& codes);
  // The n-th read or write (counted from 1 since the last Reset) fails.
  void FailRead(int nth);
  void FailWrite(int nth);

  // What the monitor did.
  int Reads() const;
  int Opens() const;
  int Closes() const;
  bool IsOpen() const;
  std::uint32_t Kbps() const;
  std::vector<std::vector<std::uint8_t>> Writes() const;

  // The library side.
  FT_STATUS Open(int device, FT_HANDLE* handle);
  FT_STATUS Close(FT_HANDLE handle);
  FT4222_STATUS Simple(Call call, FT_HANDLE handle);
  FT4222_STATUS Init(FT_HANDLE handle, std::uint32_t kbps);
  FT4222_STATUS Read(FT_HANDLE handle, std::uint16_t address, std::uint8_t* buffer,
                     std::uint16_t size, std::uint16_t* transferred);
  FT4222_STATUS Write(FT_HANDLE handle, std::uint16_t address, const std::uint8_t* buffer,
                      std::uint16_t size, std::uint16_t* transferred);

 private:
  FakeFt4222();
  bool Valid(FT_HANDLE handle) const;
  std::uint32_t StatusOf(Call call) const;

  mutable std::mutex mutex_;
  bool connected_ = true;
  bool open_ = false;
  bool adc_armed_ = false;
  std::uint32_t kbps_ = 0;
  std::array<std::uint32_t, 6> status_{};
  std::array<std::uint16_t, 8> words_{};
  std::set<int> failing_reads_;
  std::set<int> failing_writes_;
  int reads_ = 0;
  int writes_count_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<std::vector<std::uint8_t>> writes_;
  int handle_tag_ = 0;
};

}  // namespace nyra::platform::ft4222
