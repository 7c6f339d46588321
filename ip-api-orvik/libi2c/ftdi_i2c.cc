// The AD7291 over the FT4222's I2C master.
#include "ip-api-orvik/libi2c/ftdi_i2c.h"

#include <unistd.h>

#include <array>
#include <iostream>

namespace {

constexpr std::uint16_t kAdcAddress = 0x2F;
constexpr std::uint32_t kI2cKbps = 100;
// Command register 0x00 <- 0xFF20 (all eight channels, noise-delayed sampling), then the
// voltage conversion result register 0x01 as the pointer for the reads.
constexpr std::array<std::uint8_t, 4> kCommand = {0x00, 0xFF, 0x20, 0x01};
constexpr int kConversions = 10;
constexpr std::uint16_t kWordsPerRead = 8;

// Amplifier gain and shunt resistance (ohm) of each channel's current sense.
constexpr float kGain[8] = {100, 200, 200, 200, 200, 100, 200, 200};
constexpr float kShunt[8] = {0.001f, 0.001f, 0.01f, 0.01f, 0.01f, 0.001f, 0.01f, 0.001f};

}  // namespace

// Each failure path undoes just what has succeeded so far: FT_Close alone until the I2C master is
// set up, then FT4222_UnInitialize followed by FT_Close. The caller owns a non-null handle and
// gives it back through CloseFtdiI2cConnection.
FT_HANDLE OpenFtdiI2cConnection(std::uint8_t /*unused*/) {
  FT_HANDLE handle = nullptr;
  const FT_STATUS open = FT_Open(0, &handle);
  if (open != FT_OK) {
    std::cerr << "FT_Open FAILED!, ftStatus " << static_cast<unsigned long>(open) << '\n';
    return nullptr;
  }
  FT4222_Version version{};
  if (FT4222_GetVersion(handle, &version) != FT4222_OK) {
    FT_Close(handle);
    return nullptr;
  }
  const FT4222_STATUS init = FT4222_I2CMaster_Init(handle, kI2cKbps);
  if (init != FT4222_OK) {
    std::cerr << " FT4222_I2CMaster_Init FAILED!, ftStatus " << static_cast<unsigned long>(init)
              << '\n';
    FT_Close(handle);
    return nullptr;
  }
  std::uint8_t controller = 0;
  const FT4222_STATUS status = FT4222_I2CMaster_GetStatus(handle, &controller);
  if (status != FT4222_OK) {
    std::cerr << "FT4222_I2CMaster_GetStatus FAILED!, ft4222Status "
              << static_cast<unsigned long>(status) << '\n';
    FT4222_UnInitialize(handle);
    FT_Close(handle);
    return nullptr;
  }
  return handle;
}

void CloseFtdiI2cConnection(FT_HANDLE handle) {
  const FT4222_STATUS uninit = FT4222_UnInitialize(handle);
  if (uninit != FT4222_OK) {
    std::cerr << "FT4222_UnInitialize FAILED!, ftStatus " << static_cast<unsigned long>(uninit)
              << '\n';
  }
  // The device is closed even when the step before failed, so the handle is not left open.
  const FT_STATUS close = FT_Close(handle);
  if (close != FT_OK) {
    std::cerr << "FT_Close FAILED!, ftStatus " << static_cast<unsigned long>(close) << '\n';
  }
}

int ad7291_read_volts_currents_avg(VOLTAGE_RAILS* reading, FT_HANDLE handle) {
  std::uint64_t sums[8] = {};
  std::array<std::uint8_t, kCommand.size()> command = kCommand;
  std::uint16_t transferred = 0;
  if (FT4222_I2CMaster_Write(handle, kAdcAddress, command.data(), command.size(), &transferred) !=
      FT4222_OK) {
    return -1;
  }
  usleep(10000);
  // Read r fills 16 bytes at offset 16 * r, so ten reads fill the 160 bytes exactly.
  std::uint8_t bytes[kConversions * kWordsPerRead * 2];
  for (int r = 0; r < kConversions; ++r) {
    if (FT4222_I2CMaster_Read(handle, kAdcAddress, bytes + r * kWordsPerRead * 2, kWordsPerRead * 2,
                              &transferred) != FT4222_OK) {
      return -1;
    }
  }
  for (int w = 0; w < kConversions * kWordsPerRead; ++w) {
    // Words arrive high byte first, with the channel in the top four bits and the result in the
    // low twelve: bytes 0x38 0x00 give channel 3 and 2048.
    const auto word = static_cast<std::uint16_t>(bytes[2 * w] << 8 | bytes[2 * w + 1]);
    const int channel = word >> 12;
    // Four bits can name 16 channels, but sums has eight entries.
    if (channel >= 8) continue;
    sums[channel] += word & 0xFFF;
  }
  for (int c = 0; c < 8; ++c) {
    // A sum of 20475 averages 2047.5 of 4095, which is 1.25 V at the 2.5 V full scale. On channel
    // 0, gain 100 and 0.001 ohm turn that into 12.5 A. The divisor 10 is the number of conversions
    // and must change with kConversions.
    const float volts = static_cast<float>(sums[c]) * 2.5f / 10.0f / 4095.0f;
    reading->rails[c] = VOLTAGE_RAIL{c, volts, volts / kGain[c] / kShunt[c]};
  }
  return 0;
}
