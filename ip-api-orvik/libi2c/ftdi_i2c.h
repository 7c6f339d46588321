// I2C access to the first-generation board's AD7291 power ADC through an FT4222 USB bridge:
// opening and closing the bridge as an I2C master, and one averaged reading of the eight rails.
#pragma once

#include <cstdint>

#include "ip-api-orvik/libi2c/ft4222_api.h"

// One rail of an ADC reading.
struct VOLTAGE_RAIL {
  std::int32_t channel;
  float voltage;  // volts
  float current;  // amperes
};

// One reading of the ADC: rail c is AD7291 channel c.
struct VOLTAGE_RAILS {
  VOLTAGE_RAIL rails[8];
};

// The first FT4222 device as a 100 kHz I2C master, or null after a line on standard error
// naming the failing call. The argument has no effect.
FT_HANDLE OpenFtdiI2cConnection(std::uint8_t unused);
// Releases the I2C master and closes the device; failures are reported on standard error.
void CloseFtdiI2cConnection(FT_HANDLE handle);
// Ten conversions of all eight channels averaged into `reading`: 0, or -1 on an I2C failure with
// `reading` untouched.
int ad7291_read_volts_currents_avg(VOLTAGE_RAILS* reading, FT_HANDLE handle);
