// Compiler driver: the host's entry points, which nyra/compile.h declares, and the process's
// logging setup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch.h"
#include "ccfg.h"
#include "func_low.h"
#include "ir/graph.h"
#include "nyra/compile.h"

namespace nyra {

// Sets glog up once per process: the log directory from GLOG_log_dir when set, messages
// also on standard error, INFO and above, program name "nyra-axo". Later calls do nothing.
void InitLoggingConfig();

}  // namespace nyra
