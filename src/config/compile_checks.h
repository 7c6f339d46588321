// Checks and queries of the compile road shared by the driver, the passes and the
// architecture queries.
#pragma once

#include "config/arch.h"

namespace nyra {

// True when the architecture is the first-generation chip: it carries the preset name
// "AXOM180R0002", or every member that the full description sets equals that preset's.
bool IsOrvik1(const Arch& arch);

}  // namespace nyra
