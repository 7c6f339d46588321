// Fuzzing harness of the compile options at edge values: the hand-quantised host network compiled
// on one of four int8 roads with up to six options set from tables of edge values, then one
// run. Every option value is either used or refused with std::runtime_error or
// std::invalid_argument (a std::logic_error, which the compile road keeps for its own
// invariants, is a finding).
//
// Input: byte 0 chooses the road; each following pair of bytes chooses an option and one of its
// values. Options that write files or set the target are not in the tables.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "fuzz/fuzz_support.h"
#include "support/host_cnn.h"

namespace {

struct Road {
  const char* arch;
  const char* target;
};

constexpr Road kRoads[] = {
    {"arch: AXOM180R0002\n", "InterpreterHw"},
    {"arch: AXOK185R0003\n", "InterpreterHw"},
    {"arch: AXOM180R0002\n", "Simulator"},
    {"arch: AXOK185R0003\n", "Simulator"},
};

struct Option {
  const char* key;  // "scheduler_config." marks a scheduler option
  std::vector<std::string> values;
};

const std::vector<Option>& Options() {
  const std::string max = std::to_string(std::numeric_limits<int>::max());
  const std::string min = std::to_string(std::numeric_limits<int>::min());
  const std::vector<std::string> ints = {"-1", "0",  "1",  "2",  "3", "7",
                                         "15", "16", "17", "64", max, min};
  const std::vector<std::string> tiles = {"-1", "0", "1", "2", "3", "4", "7", "8", "16", "64", max};
  const std::vector<std::string> bools = {"true", "false"};
  const std::vector<std::string> small = {"0", "1", "2"};
  static const std::vector<Option> options = {
      {"max_tile_height", tiles},
      {"max_tile_width", tiles},
      {"max_acc_tile_height", tiles},
      {"max_acc_tile_width", tiles},
      {"use_small_acc_mem", bools},
      {"sim_freq_mhz", {"-1", "0", "1", "800", max}},
      {"compiler_workers", small},
      {"cutting_type", {"CutAndMerge", "Topological", "Legacy", "Unknown"}},
      {"batch_cutting_factor", {"-1", "0", "1", "2", "3"}},
      {"use_fast_dwconv", bools},
      {"disable_weight_packing", bools},
      {"enable_mm_weight_duplication", bools},
      {"manual_sg_merge_map", {"", "x", "0:1", "{}"}},
      {"scheduler_config.mode", {"Fast", "Slow", "Unknown"}},
      {"scheduler_config.pre_scheduling_iterations", small},
      {"scheduler_config.main_scheduling_iterations", small},
      {"scheduler_config.max_data_duplication", ints},
      {"scheduler_config.batch_interleave", ints},
      {"scheduler_config.fixed_interconnect_size", ints},
      {"scheduler_config.limit_conv_units_lower", ints},
      {"scheduler_config.limit_conv_units_upper", ints},
      {"scheduler_config.limit_act_units_lower", ints},
      {"scheduler_config.limit_act_units_upper", ints},
      {"scheduler_config.shared_data_mode", bools},
      {"scheduler_config.shared_weight_mode", bools},
      {"scheduler_config.wide_input_mode", bools},
      {"scheduler_config.wide_kernel_mode", bools},
      {"scheduler_config.consider_allocation", bools},
      {"scheduler_config.partitions", ints},
      {"scheduler_config.initial_schedule", bools},
      {"scheduler_config.initial_duplicates", bools},
      {"scheduler_config.prefer_act_setup_overlap", bools},
  };
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  fuzz::QuietLogs();
  fuzz::KeepPluginsLoaded();
  fuzz::WorkInScratchFolder();
  if (size == 0) return 0;
  const Road& road = kRoads[data[0] % (sizeof(kRoads) / sizeof(kRoads[0]))];
  std::string top = "max_tile_height: 16\nmax_tile_width: 16\n";
  std::string scheduler;
  const std::vector<Option>& options = Options();
  for (std::size_t i = 1; i + 1 < size && i < 13; i += 2) {
    const Option& option = options[data[i] % options.size()];
    const std::string& value = option.values[data[i + 1] % option.values.size()];
    const std::string key = option.key;
    constexpr const char* kScheduler = "scheduler_config.";
    if (key.rfind(kScheduler, 0) == 0) {
      scheduler += "  " + key.substr(std::string(kScheduler).size()) + ": \"" + value + "\"\n";
    } else {
      top += key + ": \"" + value + "\"\n";
    }
  }
  std::string cfg = top + "target: " + road.target + "\n";
  if (!scheduler.empty()) cfg += "scheduler_config:\n" + scheduler;
  std::vector<std::uint8_t> artifact;
  if (fuzz::Refuses([&] {
        artifact = compile::Compile(test::HostQuantizedModule("qnet"), road.arch, cfg);
      })) {
    return 0;
  }
  std::unique_ptr<execute::Executor> executor;
  if (fuzz::Refuses(
          [&] { executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE); })) {
    return 0;
  }
  std::vector<float> x(3 * 8 * 8, 0.5f), y(4 * 8 * 8);
  execute::IoBuffers io{x.data(), y.data()};
  fuzz::Refuses([&] { execute::Execute(executor.get(), "qnet", io); });
  return 0;
}
