// The simulator interface between the main library and the translator plug-ins: a plug-in's
// CreateSimulator returns one, the simulator runner sizes and fills its external buffers,
// hands it each unit's simulator records, runs it and reads the elapsed cycles. Both sides
// compile this one declaration, so its virtual slots, in the order below, are the contract.
// The object's code lives in the plug-in, which stays loaded until the object is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ir/tensor.h"
#include "virtual/units.h"

namespace nyra::sim {

class SimulatorCoreBase {
 public:
  // Per compiler unit, its simulator records as the same plug-in's EncodeSim wrote them.
  using UnitRecords = std::map<compile::Unit, std::vector<std::vector<uint8_t>>>;

  virtual ~SimulatorCoreBase() = default;

  // The external data (weight) buffer holds `bytes` bytes afterwards; new bytes are 0.
  virtual void ResizeDataBuffer(int bytes) = 0;
  virtual void ResizeWeightBuffer(int bytes) = 0;
  // The first byte of the external data (weight) buffer, valid until the next resize.
  virtual uint8_t* DataBufferPtr() = 0;
  virtual uint8_t* WeightBufferPtr() = 0;
  // Replaces the unit's queue of pending instructions with the decoded records, in order.
  virtual void SetInstructions(const compile::Unit& unit,
                               const std::vector<std::vector<uint8_t>>& records) = 0;
  virtual void DumpInstructionTrace(const std::filesystem::path& path) = 0;
  // Runs the queued instructions of sub-function `run`; false when some can never start.
  virtual bool DoIt(int run) = 0;
  // Simulated cycles up to the last event processed, over every DoIt so far.
  virtual int GetElapsedLatency() = 0;
  // Traces the memory transactions of the next run into files under `dir`.
  virtual void SetTraceTransactions(const std::filesystem::path& dir,
                                    const UnitRecords& records) = 0;

  // A sub-function's records, decoded once and kept for the simulator's life: the number
  // LoadProgram takes, or -1 when the simulator keeps no programs (its caller then hands the
  // records over with SetInstructions on every run). A unit or record SetInstructions would
  // refuse throws the same error, and nothing is kept.
  virtual int KeepProgram(const UnitRecords& /*records*/) { return -1; }
  // Does what SetInstructions of each unit of the kept program, in unit order, does.
  virtual void LoadProgram(int /*program*/) {}
  // Brings the simulator back to the state it was built in, for another first run: the time
  // line at 0, no units, queues, semaphores or instruction trace, every port free, the
  // activation states and the memories as built (the same power-up noise) and transaction
  // tracing off. The external buffers and the kept programs stay as they are. False, with
  // nothing changed, when the simulator cannot (events still pending, or no support).
  virtual bool Restart() { return false; }
  // True when no run writes the external weight buffer, whatever its records say: what the
  // runner wrote there is still there for every later run (a restart need not write it again).
  virtual bool KeepsWeightBuffer() const { return false; }
};

// The signature of every translator plug-in's unmangled CreateSimulator factory: a simulator
// of the architecture text, with named host buffers (borrowed) and named shapes.
using CreateSimulatorFn = std::unique_ptr<SimulatorCoreBase> (*)(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, ir::Shape>& shapes);

}  // namespace nyra::sim
