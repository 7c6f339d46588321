// The simulator entry of the first-generation plug-in. The plug-in carries no simulator of
// the first-generation IP yet: its factory exists so that hosts can bind both factories, and
// refuses every request.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ip_translate/plugin_export.h"
#include "ip_translate/simulator_core_base.h"
#include "ir/tensor.h"

NYRA_PLUGIN_FACTORIES_BEGIN

// Throws std::logic_error: no first-generation simulator is built yet.
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes);

NYRA_PLUGIN_FACTORIES_END
