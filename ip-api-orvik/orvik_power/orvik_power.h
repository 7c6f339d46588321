// The first-generation board's power collector: turns ADC readings (board revision 2) or the
// management controller's sample records (revision 3, low-profile board) into per-rail power
// series in watts, and sums chosen rails into milliwatt metrics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip-api-orvik/libi2c/ftdi_i2c.h"

class I2CLibrary;

namespace nyra::axo::power {

class OrvikPower {
 public:
  // `count` readings or records per collection. With `use_i2c` it opens the FT4222 bridge and
  // throws std::runtime_error "FAILED to connect to I2C device." when that fails.
  OrvikPower(int count, bool use_i2c, bool low_profile);
  ~OrvikPower();
  OrvikPower(const OrvikPower&) = delete;
  OrvikPower& operator=(const OrvikPower&) = delete;

  // Takes `count` ADC readings and appends, per successful reading, current x nominal voltage to
  // every board rail's series under `key`; true when a reading succeeded.
  bool AddRev2(int key);
  // `count` revision-3 records of 9 floats: float k is the current of board rail k.
  void AddRev3(int key, const std::uint8_t* records);
  // `count` low-profile records of 14 floats: rail k's power is float k x float k + 6 (the first
  // factor halved for "1P10V").
  void AddO1LP(int key, const std::uint8_t* records);
  // Per sample i (`count` of them) the sum over `rails` of 1000 x power i, truncated to int64.
  // Throws std::out_of_range for a key or rail never filled.
  std::vector<std::int64_t> GetAsMetrics(int key, const std::vector<std::string>& rails) const;

 private:
  struct Rail {
    std::string name;
    float nominal_volts;
  };

  std::map<int, std::map<std::string, std::vector<float>>> samples_;
  std::map<int, Rail> board_rails_;
  std::map<int, Rail> low_profile_rails_;
  VOLTAGE_RAILS reading_{};
  std::unique_ptr<I2CLibrary> i2c_;
  int count_;
  [[maybe_unused]] int low_profile_;  // recorded only
};

}  // namespace nyra::axo::power
