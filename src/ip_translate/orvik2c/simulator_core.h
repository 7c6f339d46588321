// The simulator entry of the plug-in: the factory the host binds by name.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ip_translate/plugin_export.h"
#include "ip_translate/simulator_core_base.h"
#include "ir/tensor.h"

NYRA_PLUGIN_FACTORIES_BEGIN

// A simulator of the architecture text: a ReshaperSimulator for the reshaper IP, an
// AxoSimulator otherwise. Text the parser rejects (after its message on standard output)
// throws std::runtime_error; a YAML syntax error throws the parser's exception; a record
// the simulator cannot lay out throws std::invalid_argument naming the key. The buffers are
// borrowed for the simulator's life; the shapes are copied.
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes);

NYRA_PLUGIN_FACTORIES_END
