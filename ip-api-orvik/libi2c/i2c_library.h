// The power monitor's owning handle on the FT4222 bridge: opened when built, closed when gone.
#pragma once

#include <cstdint>

#include "ip-api-orvik/libi2c/ftdi_i2c.h"

class I2CLibrary {
 public:
  // The handle is null when the bridge could not be opened.
  explicit I2CLibrary(std::uint8_t unused);
  ~I2CLibrary();
  I2CLibrary(const I2CLibrary&) = delete;
  I2CLibrary& operator=(const I2CLibrary&) = delete;

  FT_HANDLE Handle() const { return handle_; }
  // One ADC reading through the handle (ad7291_read_volts_currents_avg).
  int AD7291ReadVoltAndCurrentsAbvg(VOLTAGE_RAILS* reading);

 private:
  FT_HANDLE handle_;
};
