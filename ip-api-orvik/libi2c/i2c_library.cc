// The FT4222 handle of the power monitor.
#include "ip-api-orvik/libi2c/i2c_library.h"

I2CLibrary::I2CLibrary(std::uint8_t unused) : handle_(OpenFtdiI2cConnection(unused)) {}

// The handle is null when opening failed, and then there is nothing to uninitialize or close.
I2CLibrary::~I2CLibrary() {
  if (handle_ != nullptr) CloseFtdiI2cConnection(handle_);
}

int I2CLibrary::AD7291ReadVoltAndCurrentsAbvg(VOLTAGE_RAILS* reading) {
  return ad7291_read_volts_currents_avg(reading, handle_);
}
