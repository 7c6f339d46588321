// The compile side of the host's interface: a host module, an architecture text and a compiler
// configuration text in, the artifact that CreateExecutor runs out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nyra/ir/graph.h"

namespace nyra::compile {

// The two texts are YAML maps.
//
// The architecture text names a built-in IP configuration, "arch: <preset>":
//   AXOM180R0002                 the first-generation chip (orvik1)
//   AXOM180R0003, AXOM180R0003_R the second-generation chip (orvik2c), and its variant with a
//                                permutator unit and no convolution units
//   AXOK145T0001, AXOK140R0001, AXOK125T0001, AXOK120R0001, AXOK185R0001, AXOK140R0002,
//   AXOK120R0002, AXOK185R0002, AXOK140R0003, AXOK120R0003, AXOK185R0003, AXOK145T0002,
//   AXOK160R0001, AXOM170R0001, AXOM180R0001, AXOM190R0001, AXOK12032x2
//                                configurations of the generic IP
//
// The compiler configuration text needs "target", one of Interpreter (float32 on the CPU),
// InterpreterHw (the chip's integer arithmetic, bit-exact), Quantizer (a calibration artifact
// for nyra/quantizer.h), InterpreterHwBf16, InterpreterBf16, Simulator (the chip's cycle-level
// software simulator), SimulatorBf16, IP (a board), Empty and VerilatorSimulator. Every other
// key has a default; "max_tile_height" and "max_tile_width" bound the tiles of the compile
// road. For example:
//
//   nyra::compile::Compile(module, "arch: AXOM180R0003",
//                          "max_tile_height: 64\nmax_tile_width: 64\ntarget: Simulator\n");
//
// The module holds one function, whose graph lists its nodes in evaluation order, from Var
// inputs to one OutputNode; each tensor is the output of one node, and tensors are declared in
// NCHW (weights OIHW). README.md's host section has a whole host.

// Compiles the host module for the configuration's target and returns the artifact. On the
// interpreter road (Interpreter, InterpreterHw, Quantizer, InterpreterHwBf16, InterpreterBf16)
// the module is brought into the internal form, prepared for the target (the Quantizer target's
// graph gets its calibration observers) and stored with the two texts as given; a Graphviz file
// "<graph>_int_initial.dot" is written into the working directory, and for InterpreterHwBf16 a
// second one, "<graph>_bf16.dot", of the prepared module. A configuration or architecture text
// that does not parse throws std::runtime_error naming it; a target whose road is not part of
// this build throws std::invalid_argument naming the target. A module that is no such graph (a
// tensor that no node or two nodes produce, a tensor read as another type than its producer's,
// extents or attributes its nodes cannot produce, a scale that is no float constant) and a node
// that the target cannot compute are refused before any pass runs, with std::invalid_argument
// or std::runtime_error naming the node and the tensor.
//
// Threads: Compile may be called from several threads at once, each with its own module; the
// compiles run side by side and give the artifacts they would give one at a time (two graphs
// of one name on the interpreter road write one and the same Graphviz file). While any
// compile is in its schedule search, a Ctrl+C asks every running search to stop early with
// its best schedule so far, and a second Ctrl+C ends the process; each compile that starts
// while no other is searching starts with that request clear.
std::vector<std::uint8_t> Compile(const ir::Module& mod, std::string arch_text,
                                  std::string cfg_text);

}  // namespace nyra::compile
