// The executor of the IP target: one device runtime object per compiled function, fed from the
// caller's buffers through quantising and reordering moves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "artifact/artifact.h"
#include "config/arch.h"
#include "execute/nv_execute.h"
#include "io/nyra_data_mover.h"
#include "ip-api/ip_api.h"
#include "runtime/runtime_loader.h"
#include "virtual/identity.h"

namespace nyra::execute {

class IpExecutor : public Executor {
 public:
  // One caller-visible area of a function.
  struct IoArea {
    int index = 0;         // position in the caller's buffer list
    bool reorder = false;  // inputs: channel-blocked on the device, else in the caller's order
    std::vector<int> dims;
    int size = 1;  // element count, the product of dims
  };

  struct Function {
    std::unique_ptr<axo::IpApi> ip_api;
    std::vector<IoArea> inputs;
    std::vector<IoArea> outputs;
  };

  // Opens the runtime of `target` (fatal for NONE or an unknown one), parses the architecture
  // (std::runtime_error) and creates one runtime object per function in name order. A
  // caller-visible area without a quantisation entry throws std::out_of_range, one with more
  // than one parameter or one whose moved bytes exceed its byte size std::runtime_error, all
  // before any runtime object is created. NYRA_MEASURE_POWER, when not 0, is passed to every
  // runtime object's power measurement.
  IpExecutor(const IpModule& module, DeviceRunTarget target);
  ~IpExecutor() override;
  IpExecutor(const IpExecutor&) = delete;
  IpExecutor& operator=(const IpExecutor&) = delete;

  // Runs `function` batch_cutting_factor times over consecutive slices of the caller's buffers.
  // With profiling on, the metrics hold the host and device phase times (microseconds, summed
  // over the repetitions); with NYRA_MEASURE_POWER on, the board's power series.
  // Runs of one executor take turns: its runtime objects and their buffers serve one at a time.
  ExecutorMetrics Run(const std::string& function, IoBuffers& io) const override;
  // NHWC extents of each area; Float32 where the artifact quantises, else UInt8.
  FunctionBuffers Buffers(const std::string& function) const override;

 private:
  void MoveInput(axo::IpApi& api, const IoArea& area, IoBuffers& io,
                 const std::vector<std::uint64_t>& positions) const;
  void MoveOutput(axo::IpApi& api, const IoArea& area, IoBuffers& io,
                  const std::vector<std::uint64_t>& positions) const;

  // The runtime plug-in comes first, so it is closed after every object it created is gone.
  RuntimeLib runtime_lib_;
  Arch arch_;
  axo::Profiler profiler_;
  std::unordered_map<std::string, Function> functions_;
  std::vector<compile::Identity> identities_;
  std::map<int, NyraInputQuantizer> input_quantizers_;
  std::map<int, NyraOutputDequantizer> output_dequantizers_;
  int batch_cutting_factor_ = 1;
  std::map<std::string, std::map<std::int32_t, AreaBuffer>> positions_;  // by function
  mutable std::mutex run_mutex_;
};

}  // namespace nyra::execute
