// Power series of the first-generation board.
#include "ip-api-orvik/orvik_power/orvik_power.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ip-api-orvik/libi2c/i2c_library.h"

namespace nyra::axo::power {
namespace {

// Collects power samples per key and rail name, then sums chosen rails into integer metrics. The
// three Add methods differ in where their factors come from, but all append to the same nested
// map, which GetAsMetrics only reads. The two rail tables use different names, so board and
// low-profile series under one key stay apart. Repeated Add calls with the same key extend the
// series instead of replacing them.
constexpr std::size_t kRev3RecordBytes = 36;
// Holds 14 floats, of which the six rails use 0 to 5 as first factors and 6 to 11 as second
// factors.
constexpr std::size_t kLowProfileRecordBytes = 56;
constexpr int kLowProfileSecondFactor = 6;

// Copies the bytes because a record pointer need not be aligned for float. Index 3 reads bytes 12
// to 15.
float FloatAt(const std::uint8_t* record, int index) {
  float value;
  std::memcpy(&value, record + 4 * index, sizeof value);
  return value;
}

}  // namespace

OrvikPower::OrvikPower(int count, bool use_i2c, bool low_profile)
    : board_rails_{{0, {"0.55v", 0.55f}}, {1, {"0.75v", 0.75f}}, {2, {"1.1v", 1.1f}},
                   {3, {"0.6v", 0.6f}},   {4, {"1.2v", 1.2f}},   {5, {"0.8v", 0.8f}},
                   {6, {"1.8v", 1.8f}},   {7, {"P0.8v", 0.8f}}},
      low_profile_rails_{{0, {"0P55V", 0.55f}}, {1, {"0P75V", 0.75f}}, {2, {"12P0V", 12.0f}},
                         {3, {"0P80V", 0.8f}},  {4, {"1P10V", 1.1f}},  {5, {"3P30V", 3.3f}}},
      count_(count),
      low_profile_(low_profile ? 1 : 0) {
  if (!use_i2c) return;
  i2c_ = std::make_unique<I2CLibrary>(255);
  // The bridge object is already held by the member, so the throw still destroys it.
  if (i2c_->Handle() == nullptr) throw std::runtime_error("FAILED to connect to I2C device.");
}

// Defined here because destroying the unique_ptr needs the complete I2CLibrary, which the header
// only declares.
OrvikPower::~OrvikPower() = default;

bool OrvikPower::AddRev2(int key) {
  bool added = false;
  for (int i = 0; i < count_; ++i) {
    // A failed reading adds nothing, so later samples move up: with a count of 4 and one failure,
    // each series grows by 3. Without the bridge every pass is skipped and the result is false.
    if (i2c_ == nullptr || i2c_->AD7291ReadVoltAndCurrentsAbvg(&reading_) != 0) continue;
    for (const auto& [index, rail] : board_rails_) {
      samples_[key][rail.name].push_back(reading_.rails[index].current * rail.nominal_volts);
    }
    added = true;
  }
  return added;
}

void OrvikPower::AddRev3(int key, const std::uint8_t* records) {
  for (int i = 0; i < count_; ++i) {
    // The caller must supply count x 36 bytes. Rail 3 of record 2 is read at byte 2 x 36 + 12 =
    // 84.
    const std::uint8_t* record = records + i * kRev3RecordBytes;
    for (const auto& [index, rail] : board_rails_) {
      samples_[key][rail.name].push_back(FloatAt(record, index) * rail.nominal_volts);
    }
  }
}

void OrvikPower::AddO1LP(int key, const std::uint8_t* records) {
  for (int i = 0; i < count_; ++i) {
    const std::uint8_t* record = records + i * kLowProfileRecordBytes;
    for (const auto& [index, rail] : low_profile_rails_) {
      float a = FloatAt(record, index);
      // Rail 4 of record 1 takes floats 4 and 10, at bytes 72 and 96. As that rail is "1P10V",
      // values of 6 and 1 give 3 W.
      const float b = FloatAt(record, index + kLowProfileSecondFactor);
      if (rail.name == "1P10V") a *= 0.5f;
      samples_[key][rail.name].push_back(a * b);
    }
  }
}

std::vector<std::int64_t> OrvikPower::GetAsMetrics(int key,
                                                   const std::vector<std::string>& rails) const {
  const auto& series = samples_.at(key);
  // A negative count is raised to 0 first, since the cast would turn it into a huge size.
  std::vector<std::int64_t> metrics(static_cast<std::size_t>(std::max(count_, 0)), 0);
  for (const std::string& name : rails) {
    const std::vector<float>& values = series.at(name);
    // Samples beyond the count are ignored, and positions a short series does not reach get
    // nothing from that rail.
    const std::size_t n = std::min(values.size(), metrics.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Each rail is truncated before the sum: 1.2345 W and 0.6789 W give 1234 + 678 = 1912, not
      // 1913. A rail listed twice counts twice.
      metrics[i] += static_cast<std::int64_t>(1000.0f * values[i]);
    }
  }
  return metrics;
}

}  // namespace nyra::axo::power
