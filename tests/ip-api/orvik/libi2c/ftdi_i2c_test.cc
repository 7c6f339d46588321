// The AD7291 reading over the FT4222 stand-in, and opening and closing the bridge.
#include "ip-api-orvik/libi2c/ftdi_i2c.h"

#include <gtest/gtest.h>

#include "ip-api-orvik/libi2c/i2c_library.h"
#include "orvik1_board_fixture.h"

namespace nyra::axo::orvik1_test {
namespace {

using platform::ft4222::Call;

class FtdiI2c : public OrvikBoardTest {};

TEST_F(FtdiI2c, ReadsTheEightRails) {
  TheBridge().SetAdcCodes({4095, 0, 2048, 0, 0, 0, 0, 1});
  I2CLibrary library(255);
  ASSERT_NE(library.Handle(), nullptr);
  EXPECT_EQ(TheBridge().Kbps(), 100u);
  VOLTAGE_RAILS reading{};
  ASSERT_EQ(library.AD7291ReadVoltAndCurrentsAbvg(&reading), 0);
  EXPECT_EQ(TheBridge().Writes(),
            (std::vector<std::vector<std::uint8_t>>{{0x00, 0xFF, 0x20, 0x01}}));
  EXPECT_EQ(TheBridge().Reads(), 10);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(reading.rails[c].channel, c);
  EXPECT_FLOAT_EQ(reading.rails[0].voltage, 2.5f);
  EXPECT_FLOAT_EQ(reading.rails[0].current, 25.0f);
  EXPECT_NEAR(reading.rails[2].voltage, 1.2503f, 1e-4);
  EXPECT_NEAR(reading.rails[2].current, 0.6252f, 1e-4);
  EXPECT_EQ(reading.rails[1].voltage, 0.0f);
  EXPECT_FLOAT_EQ(reading.rails[7].current, 2.5f / 4095 / 200 / 0.001f);
}

TEST_F(FtdiI2c, SkipsWordsOfUnknownChannels) {
  // Channel field 9 on the fourth word: it adds to no channel.
  TheBridge().SetAdcWords({0x0FFF, 0x1000, 0x2000, 0x9FFF, 0x4000, 0x5000, 0x6000, 0x7000});
  const FT_HANDLE handle = OpenFtdiI2cConnection(0);
  VOLTAGE_RAILS reading{};
  ASSERT_EQ(ad7291_read_volts_currents_avg(&reading, handle), 0);
  EXPECT_FLOAT_EQ(reading.rails[0].voltage, 2.5f);
  EXPECT_EQ(reading.rails[3].voltage, 0.0f);
  EXPECT_EQ(reading.rails[1].voltage, 0.0f);
  CloseFtdiI2cConnection(handle);
  EXPECT_FALSE(TheBridge().IsOpen());
}

TEST_F(FtdiI2c, AFailedTransferLeavesTheReadingAlone) {
  I2CLibrary library(255);
  VOLTAGE_RAILS reading{};
  reading.rails[0].voltage = 1.5f;
  TheBridge().FailRead(8);
  EXPECT_EQ(library.AD7291ReadVoltAndCurrentsAbvg(&reading), -1);
  EXPECT_EQ(reading.rails[0].voltage, 1.5f);
  EXPECT_EQ(TheBridge().Reads(), 8) << "the eighth read ends the reading";
  TheBridge().FailWrite(2);
  EXPECT_EQ(library.AD7291ReadVoltAndCurrentsAbvg(&reading), -1);
  EXPECT_EQ(TheBridge().Reads(), 8) << "nothing is read after a failed command";
  EXPECT_EQ(reading.rails[0].voltage, 1.5f);
}

struct OpenFailure {
  const char* name;
  Call call;
  const char* message;
};

class FtdiOpenFailure : public FtdiI2c, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(FtdiOpenFailure, ReportsTheStepAndClosesTheBridge) {
  TheBridge().SetStatus(GetParam().call, 7);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenFtdiI2cConnection(255), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().message);
  EXPECT_FALSE(TheBridge().IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FtdiOpenFailure,
    ::testing::Values(OpenFailure{"Open", Call::kOpen, "FT_Open FAILED!, ftStatus 7\n"},
                      OpenFailure{"Version", Call::kGetVersion, ""},
                      OpenFailure{"Init", Call::kInit,
                                  " FT4222_I2CMaster_Init FAILED!, ftStatus 7\n"},
                      OpenFailure{"Status", Call::kGetStatus,
                                  "FT4222_I2CMaster_GetStatus FAILED!, ft4222Status 7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FtdiI2c, ReportsCloseFailures) {
  const FT_HANDLE handle = OpenFtdiI2cConnection(255);
  TheBridge().SetStatus(Call::kUnInitialize, 3);
  TheBridge().SetStatus(Call::kClose, 5);
  testing::internal::CaptureStderr();
  CloseFtdiI2cConnection(handle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FT4222_UnInitialize FAILED!, ftStatus 3\nFT_Close FAILED!, ftStatus 5\n");
}

}  // namespace
}  // namespace nyra::axo::orvik1_test
