// The simulator entry of the plug-in. This build carries the translator only: its simulator
// factory exists so that hosts can bind both factories, and refuses every request.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ip_translate/plugin_export.h"
#include "ip_translate/simulator_core_base.h"
#include "ir/tensor.h"

NYRA_PLUGIN_FACTORIES_BEGIN

// Throws std::runtime_error: no simulator of the second-generation IP is built in.
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes);

NYRA_PLUGIN_FACTORIES_END
