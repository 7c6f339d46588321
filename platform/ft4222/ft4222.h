/* The part of the FT4222 USB bridge library that the first-generation board's power monitor
 * calls: opening the first device, its I2C master at a given rate, plain reads and writes to a
 * 7-bit address, and closing. A stand-in written from what the monitor expects, with a fake
 * AD7291 ADC behind the bridge (fake_ft4222.h steers it); a build with NYRA_REAL_FT4222 uses
 * the vendor library's own declarations instead. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FT_HANDLE;
/* 0 is success; any other value is the failing call's status. */
typedef uint32_t FT_STATUS;
typedef uint32_t FT4222_STATUS;

#define FT_OK 0u
#define FT4222_OK 0u

typedef struct {
  uint32_t chipVersion;
  uint32_t dllVersion;
} FT4222_Version;

/* Opens device `deviceNumber` (0 is the first one found). */
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle);
FT_STATUS FT_Close(FT_HANDLE ftHandle);
FT4222_STATUS FT4222_GetVersion(FT_HANDLE ftHandle, FT4222_Version* pVersion);
FT4222_STATUS FT4222_UnInitialize(FT_HANDLE ftHandle);
/* Makes the bridge an I2C master clocked at `kbps` kilobits per second. */
FT4222_STATUS FT4222_I2CMaster_Init(FT_HANDLE ftHandle, uint32_t kbps);
FT4222_STATUS FT4222_I2CMaster_Read(FT_HANDLE ftHandle, uint16_t deviceAddress, uint8_t* buffer,
                                    uint16_t bufferSize, uint16_t* sizeTransferred);
FT4222_STATUS FT4222_I2CMaster_Write(FT_HANDLE ftHandle, uint16_t deviceAddress, uint8_t* buffer,
                                     uint16_t bufferSize, uint16_t* sizeTransferred);
FT4222_STATUS FT4222_I2CMaster_GetStatus(FT_HANDLE ftHandle, uint8_t* controllerStatus);

#ifdef __cplusplus
}
#endif
