// Debugging and measurement switches read once from the environment while the main
// library loads.
#pragma once

#include <cstdint>

namespace nyra::flags {

// False when unset; true only for "1", "ON", "on", "TRUE" and "true".
bool GetFlag(const char* name);
// 0 when unset; otherwise the leading decimal number of the value as strtol reads it.
int64_t GetIntFlag(const char* name);
// default_value when unset; otherwise the value as strtod reads it, narrowed to float.
// A value outside [min_val, max_val] (or not a number) is logged as an error naming the
// variable and the value, and the default is kept: this runs while the library loads,
// where ending the host process is not an option.
float GetFloatFlag(const char* name, float default_value, float min_val, float max_val);

extern const bool kProfileMode;                 // NYRA_PROFILING, else NV_PROFILING
extern const bool kQuantizerDebugDump;          // NYRA_QUANTIZER_DEBUG_DUMP
extern const bool kDebugMode;                   // NYRA_DEBUG
extern const bool kSimTraceTransaction;         // NYRA_SIM_TRACE_TRANSACTIONS
extern const int32_t kMeasurePower;             // NYRA_MEASURE_POWER
extern const float kBlocksYolov5ConfThreshold;  // NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD, in [0, 1]

}  // namespace nyra::flags
