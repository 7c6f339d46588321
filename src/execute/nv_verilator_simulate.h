// The Verilator runner: runs a compiled IP function on a hardware model library, one fresh model
// instance per sub-function, with the data memory image carried from one to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "artifact/translated_function.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "execute/verilator_model.h"

namespace nyra::sim {

// The product of the extents in 32-bit arithmetic (wrapping), 1 for none.
std::int32_t ShapeSize(const std::vector<std::int32_t>& dims);

// Runs `function` to its end while it is constructed: chooses the model library
// (NYRA_VER_LIB_DIR, default "/opt/norvale"; NYRA_VERLIB_NAME for Custom), quantises the inputs,
// feeds every sub-function to a fresh instance and writes the outputs. The model library is
// opened at every run and never closed. Library selection errors throw std::invalid_argument,
// loader and instance errors std::runtime_error, a missing quantisation entry
// std::out_of_range; more than one parameter, an area placed outside the image or one with 0
// channels, and an area that needs more elements than the quantised buffer of its index holds
// throw std::runtime_error before any instance is created. Inputs are read from the caller's
// (or the input mover's) buffers and outputs written to the caller's (or the output mover's),
// so an index that is both an input and an output keeps the two apart.
class VerilatorSimRunner {
 public:
  class Impl;

  VerilatorSimRunner(const Arch& arch, const std::string& name, const axo::Function& function,
                     const std::vector<void*>& io, compile::VerilatorSimulationArch model,
                     const execute::QtzMap& quantization, const std::string& suffix1,
                     const std::string& suffix2, const std::string& suffix3);
  ~VerilatorSimRunner();

  std::uint64_t GetTotalSimCycles() const;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace nyra::sim
