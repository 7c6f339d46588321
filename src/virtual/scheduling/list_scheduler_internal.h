// Helpers shared by the list scheduler's source files.
#pragma once

#include <glog/logging.h>

// A fatal check whose message names the condition in the words the scheduler's other users
// know it by, where the code tests the same condition on its own flat tables.
#define NYRA_LIST_SCHEDULER_CHECK(condition, text) \
  LOG_IF(FATAL, !(condition)) << "Check failed: " text " "
