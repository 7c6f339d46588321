// The simulator entry of the plug-in: its CreateSimulator (plugin_factories.h), the factory the
// host binds by name, makes a simulator of the architecture text: a ReshaperSimulator for the
// reshaper IP, an AxoSimulator otherwise. Text the parser rejects (after its message on
// standard output) throws std::runtime_error; a YAML syntax error throws the parser's
// exception; a record the simulator cannot lay out throws std::invalid_argument naming the key.
// The buffers are borrowed for the simulator's life; the shapes are copied.
#pragma once

#include "ip_translate/plugin_factories.h"
