// The power collector: ADC readings, controller records and the milliwatt sums.
#include "ip-api-orvik/orvik_power/orvik_power.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "orvik1_board_fixture.h"

namespace nyra::axo::orvik1_test {
namespace {

using power::OrvikPower;

// Feeds the power collector by three routes, ADC codes read over the fake bridge and two layouts
// of raw float records, and checks the milliwatts it reports. Each add call files its samples
// under the number given first, and GetAsMetrics sums the named rails for that number, sample by
// sample. Asking for a number or rail that was never stored throws. The fixture resets the bridge
// between tests, which matters because failures are set by read number.
const std::vector<std::string> kBoardRails = {"0.55v", "0.75v", "1.1v", "0.6v",
                                              "1.2v",  "0.8v",  "1.8v", "P0.8v"};

class OrvikPowerTest : public OrvikBoardTest {};

TEST_F(OrvikPowerTest, AddRev2SkipsFailedReadings) {
  TheBridge().SetAdcCodes({4095, 0, 0, 0, 0, 0, 0, 0});
  OrvikPower monitor(10, true, false);
  // A read of readings 2, 5 and 9 fails (a failed read ends its reading).
  for (const int read : {11, 40, 77}) TheBridge().FailRead(read);
  EXPECT_TRUE(monitor.AddRev2(4));
  // About 25 A on the 0.55 V rail, in each of the seven readings.
  const float amperes = static_cast<float>(10 * 4095) * 2.5f / 10.0f / 4095.0f / 100.0f / 0.001f;
  // 25 A * 0.55 V * 1000 is 13750 mW. The cast drops the fraction, so float rounding may cost one
  // unit, hence the tolerance below.
  const auto milliwatts = static_cast<std::int64_t>(1000.0f * (amperes * 0.55f));
  EXPECT_NEAR(milliwatts, 13750, 1);
  std::vector<std::int64_t> expected(10, 0);
  // A reading takes ten reads unless one fails, so reads 11, 40 and 77 fall in readings 2, 5 and
  // 9. The seven good readings are packed at the front and zeros fill the rest.
  std::fill(expected.begin(), expected.begin() + 7, milliwatts);
  EXPECT_EQ(monitor.GetAsMetrics(4, {"0.55v"}), expected);
  EXPECT_EQ(monitor.GetAsMetrics(4, kBoardRails), expected);
  EXPECT_EQ(monitor.GetAsMetrics(4, {"1.1v"}), std::vector<std::int64_t>(10, 0));

  // Read numbers count from the last reset, so the reads made so far are added. Ten readings need
  // at most 100 reads, so none can succeed.
  for (int read = 1; read <= 100; ++read) TheBridge().FailRead(TheBridge().Reads() + read);
  EXPECT_FALSE(monitor.AddRev2(5));
  EXPECT_THROW(monitor.GetAsMetrics(5, {}), std::out_of_range) << "nothing was appended";
}

TEST_F(OrvikPowerTest, NeedsTheBridgeForI2c) {
  TheBridge().SetConnected(false);
  testing::internal::CaptureStderr();
  try {
    OrvikPower monitor(10, true, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "FAILED to connect to I2C device.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "FT_Open FAILED!, ftStatus 4\n");
  // Without I2C the collector never opens the bridge, so construction succeeds even while it is
  // disconnected.
  OrvikPower without(10, false, false);
  EXPECT_EQ(TheBridge().Opens(), 0);
  EXPECT_FALSE(without.AddRev2(0));
}

TEST_F(OrvikPowerTest, AddO1LPMultipliesTheFactors) {
  float record[14] = {};
  record[4] = 2.0f;
  record[10] = 1.1f;
  record[2] = 2.0f;
  record[8] = 1.1f;
  std::uint8_t bytes[2 * sizeof record];
  std::memcpy(bytes, record, sizeof record);
  // The collector was built for two samples, so two records of 14 floats lie back to back, 112
  // bytes in all.
  std::memcpy(bytes + sizeof record, record, sizeof record);
  OrvikPower monitor(2, false, true);
  monitor.AddO1LP(0, bytes);
  EXPECT_EQ(monitor.GetAsMetrics(0, {"1P10V"}), (std::vector<std::int64_t>{1100, 1100}));
  EXPECT_EQ(monitor.GetAsMetrics(0, {"12P0V"}), (std::vector<std::int64_t>{2200, 2200}));
  // 2200 + 1100 + 0 = 3300, as the fields left at zero give 0P55V no power.
  EXPECT_EQ(monitor.GetAsMetrics(0, {"12P0V", "1P10V", "0P55V"}),
            (std::vector<std::int64_t>{3300, 3300}));
  // The rail names depend on the record type: board rail names are unknown to these records.
  EXPECT_THROW(monitor.GetAsMetrics(0, {"0.55v"}), std::out_of_range);
}

TEST_F(OrvikPowerTest, AddRev3ScalesCurrentsByTheNominalVoltage) {
  float record[9] = {0, 0, 0, 0, 0, 0, 0, 2.0f, 50.0f};
  std::uint8_t bytes[sizeof record];
  std::memcpy(bytes, record, sizeof record);
  OrvikPower monitor(1, false, false);
  monitor.AddRev3(3, bytes);
  EXPECT_EQ(monitor.GetAsMetrics(3, {"P0.8v"}), std::vector<std::int64_t>{1600});
  // Entry 7 gives 2.0 A * 0.8 V = 1600 mW. The sum over the eight rails is the same, so the
  // trailing 50.0 is not counted as power.
  EXPECT_EQ(monitor.GetAsMetrics(3, kBoardRails), std::vector<std::int64_t>{1600});
}

TEST_F(OrvikPowerTest, MetricsTruncateTowardZero) {
  // Dividing by the rail voltage makes the products 1.9 mW and -1.9 mW. Rounding down would turn
  // the second into -2, so -1 shows truncation toward zero.
  float record[9] = {0.0019f / 0.55f, -0.0019f / 0.75f};
  std::uint8_t bytes[sizeof record];
  std::memcpy(bytes, record, sizeof record);
  OrvikPower monitor(1, false, false);
  monitor.AddRev3(0, bytes);
  const std::vector<std::int64_t> positive = monitor.GetAsMetrics(0, {"0.55v"});
  const std::vector<std::int64_t> negative = monitor.GetAsMetrics(0, {"0.75v"});
  EXPECT_EQ(positive[0], 1);
  EXPECT_EQ(negative[0], -1);
  // An empty rail list is valid for a stored number and sums to 0.
  EXPECT_EQ(monitor.GetAsMetrics(0, {}), std::vector<std::int64_t>(1, 0));
  EXPECT_THROW(monitor.GetAsMetrics(1, {"0.55v"}), std::out_of_range);
}

}  // namespace
}  // namespace nyra::axo::orvik1_test
