// Prints the environment flags as the main library read them while it loaded, one
// "name=value" line each, for the flag tests that run it with chosen environments.
#include <iomanip>
#include <iostream>

#include "config/nyax_flags.h"

int main() {
  using namespace nyra::flags;
  std::cout << "kProfileMode=" << kProfileMode << "\n"
            << "kQuantizerDebugDump=" << kQuantizerDebugDump << "\n"
            << "kDebugMode=" << kDebugMode << "\n"
            << "kSimTraceTransaction=" << kSimTraceTransaction << "\n"
            << "kMeasurePower=" << kMeasurePower << "\n"
            << "kBlocksYolov5ConfThreshold=" << std::setprecision(9) << kBlocksYolov5ConfThreshold
            << "\n";
  return 0;
}
