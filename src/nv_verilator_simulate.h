// The Verilator runner: runs a compiled IP function on a hardware model library, one fresh model
// instance per sub-function, with the data memory image carried from one to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "artifact.h"
#include "ccfg.h"
#include "translated_function.h"

namespace nyra::sim {

// One model instance, as the model library's CreateInstance makes it. The slot order is the
// model libraries' contract.
class VerilatorInstance {
 public:
  virtual void ResizeData(std::uint64_t bytes) = 0;
  virtual std::uint8_t* Data() = 0;
  virtual void ResizeWeights(std::uint64_t bytes) = 0;
  virtual std::uint8_t* Weights() = 0;
  virtual void ResizeInstructions(std::uint64_t bytes) = 0;
  virtual std::uint8_t* Instructions() = 0;
  virtual std::uint64_t Cycles() = 0;
  virtual void Simulate() = 0;

 protected:
  ~VerilatorInstance() = default;
};

// The model library's unmangled factory; null when it cannot create an instance.
using CreateVerilatorInstanceFn = std::shared_ptr<VerilatorInstance> (*)(const std::string&,
                                                                         const std::string&,
                                                                         const std::string&);

// The product of the extents in 32-bit arithmetic (wrapping), 1 for none.
std::int32_t ShapeSize(const std::vector<std::int32_t>& dims);

// Runs `function` to its end while it is constructed: chooses the model library
// (NYRA_VER_LIB_DIR, default "/opt/norvale"; NYRA_VERLIB_NAME for Custom), quantises the inputs,
// feeds every sub-function to a fresh instance and writes the outputs. The model library is
// opened at every run and never closed. Library selection errors throw std::invalid_argument,
// loader and instance errors std::runtime_error, a missing quantisation entry
// std::out_of_range; more than one parameter, an area placed outside the image or one with 0
// channels throw std::runtime_error before any instance is created.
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
