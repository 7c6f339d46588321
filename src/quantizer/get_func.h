// The single function of a module that the quantizer passes work on.
#pragma once

#include <string>
#include <utility>

#include "ir/graph.h"

namespace nyra {

// The name and a copy of the graph of the module's only function. Throws std::runtime_error
// "Check failed: mod.functions.size() == 1 Received more than 1 IR functions in the module"
// for a module with no function or several.
std::pair<std::string, ir::InternalGraph> GetFunc(const ir::InternalModule& mod);

}  // namespace nyra
