// The simulator runner: runs a Simulator artifact's function on the software simulator of
// the architecture's translator plug-in, moving the caller's buffers in and out of the
// simulated data memory, and optionally dumping the buffers around every sub-function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artifact/translated_function.h"
#include "ir/tensor.h"

namespace nyra::sim {

class SimRunner {
 public:
  // Loads the translator plug-in of `arch`, creates its simulator (handing it `buffers` and
  // `shapes` unchanged), fills the weight buffer with the function's parameters and sizes
  // the data buffer. An architecture text that does not parse throws
  // std::runtime_error; an area that does not fit the data buffer, or that no copy
  // supports, throws std::runtime_error naming it.
  SimRunner(const std::string& arch, const Function& function,
            const std::map<std::string, void*>& buffers,
            const std::map<std::string, ir::Shape>& shapes, std::int64_t batch_cutting_factor);
  ~SimRunner();
  SimRunner(const SimRunner&) = delete;
  SimRunner& operator=(const SimRunner&) = delete;

  // Runs every sub-function once per batch slice over consecutive slices of the caller's
  // buffers (inputs, then outputs) and returns the simulator's elapsed cycles. A program the
  // simulator finds locked throws std::runtime_error after the outputs of the slice were
  // left untouched. `name` does not influence the run. A simulator that keeps programs
  // (SimulatorCoreBase::KeepProgram) decodes each sub-function's records once, on the first
  // run that reaches it; a record that does not decode throws before any unit of its
  // sub-function takes a record.
  std::uint64_t Run(const std::vector<void*>& io, std::string name);

  // Brings the runner back to the state it was built in, so that the next Run counts its
  // cycles from 0 and starts from the same buffers and memories as a fresh runner's first
  // run: the simulator restarts (SimulatorCoreBase::Restart) keeping the records it decoded,
  // the data buffer is zeroed and the weight buffer holds the parameters again (written again
  // unless the simulator keeps it, SimulatorCoreBase::KeepsWeightBuffer). The trace
  // settings stay. False, with nothing changed, when the simulator cannot restart.
  bool Restart();

  // Switches on buffer dumps (and, with `trace_transactions`, the simulator's transaction
  // traces) into `dir` / (`name` + "_" + sub-function). An AXI width that the text dumps
  // cannot show (0, not whole bytes, or not whole 16-byte lines) throws
  // std::invalid_argument.
  void TraceBufferState(const std::filesystem::path& dir, const std::string& name,
                        bool trace_transactions);
  // Changes the directory and prefix only.
  void SetTraceDir(const std::filesystem::path& dir, const std::string& name);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `size` bytes as lines of 16 upper-case hexadecimal bytes, "AAAAAAAA/00 01 ...;",
// addresses from `base`, padded with 00 to whole AXI words of `axi_byte_width` bytes (a
// positive multiple of 16, else std::invalid_argument). Appends when `append` is set. A file
// that cannot be opened throws std::runtime_error naming it.
void DumpAsText(const std::filesystem::path& path, const std::uint8_t* bytes, int size,
                int axi_byte_width, int base, bool append);

// Address of the weight buffer's first byte in the second-generation text dumps: the AXI
// word after the one that holds the data buffer's end (a whole word beyond it when the data
// ends on a word boundary).
int WeightDumpBase(int data_size, int axi_byte_width);

}  // namespace nyra::sim
