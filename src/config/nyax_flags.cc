// Environment flags: the readers and the globals they fill during static initialisation.
#include "config/nyax_flags.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <glog/logging.h>

namespace nyra::flags {

namespace {

int32_t MeasurePowerFlag() {
  constexpr const char* kName = "NYRA_MEASURE_POWER";
  const int64_t value = GetIntFlag(kName);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    LOG(ERROR) << kName << " value '" << std::getenv(kName)
               << "' is outside the 32-bit range; using 0";
    return 0;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

bool GetFlag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  for (const char* truth : {"1", "ON", "on", "TRUE", "true"}) {
    if (std::strcmp(value, truth) == 0) return true;
  }
  return false;
}

int64_t GetIntFlag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  return std::strtol(value, nullptr, 10);
}

float GetFloatFlag(const char* name, float default_value, float min_val, float max_val) {
  const char* value = std::getenv(name);
  if (value == nullptr) return default_value;
  const float f = static_cast<float>(std::strtod(value, nullptr));
  if (!(f >= min_val)) {
    LOG(ERROR) << name << " must be greater than " << min_val << " (value '" << value
               << "'); using the default " << default_value;
    return default_value;
  }
  if (!(f <= max_val)) {
    LOG(ERROR) << name << " must be smaller than " << max_val << " (value '" << value
               << "'); using the default " << default_value;
    return default_value;
  }
  return f;
}

// Read once, in this order, while the library loads.
const bool kProfileMode = GetFlag("NYRA_PROFILING") || GetFlag("NV_PROFILING");
const bool kQuantizerDebugDump = GetFlag("NYRA_QUANTIZER_DEBUG_DUMP");
const bool kDebugMode = GetFlag("NYRA_DEBUG");
const bool kSimTraceTransaction = GetFlag("NYRA_SIM_TRACE_TRANSACTIONS");
const int32_t kMeasurePower = MeasurePowerFlag();
const float kBlocksYolov5ConfThreshold =
    GetFloatFlag("NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD", 0.0f, 0.0f, 1.0f);

}  // namespace nyra::flags
