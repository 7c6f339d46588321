// Compiler configuration (CCfg) with its nested scheduler configuration, read from the
// caller's YAML text, and the enums these configurations carry.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>

#include "config/config_map.h"

namespace nyra::compile {

// The first value of every artifact: the numbering is part of the artifact format.
enum class ExecutionTarget : int32_t {
  Interpreter = 0,
  InterpreterHw = 1,
  Simulator = 2,
  IP = 3,
  Empty = 4,
  VerilatorSimulator = 5,
  Quantizer = 6,
  InterpreterHwBf16 = 7,
  InterpreterBf16 = 8,
  SimulatorBf16 = 9,
};

// The hardware model whose Verilator library the Verilator runner loads.
enum class VerilatorSimulationArch : int32_t {
  None = 0,
  Custom = 1,
  K115 = 2,
  K120 = 3,
  K140 = 4,
  K170 = 5,
  M115 = 6,
  M120 = 7,
  M140 = 8,
  M170 = 9,
  M180 = 10,
  M190 = 11,
};

// How the graph is cut into subgraphs.
enum class CuttingType : int32_t {
  Legacy = 0,
  Topological = 1,
  CutAndMerge = 2,
};

// The search mode of the scheduler.
enum class Mode : int32_t {
  Fast = 0,
  Slow = 1,
};

std::ostream& operator<<(std::ostream& os, const ExecutionTarget& target);
std::istream& operator>>(std::istream& is, ExecutionTarget& target);
std::ostream& operator<<(std::ostream& os, const VerilatorSimulationArch& arch);
std::istream& operator>>(std::istream& is, VerilatorSimulationArch& arch);
std::ostream& operator<<(std::ostream& os, const CuttingType& type);
std::istream& operator>>(std::istream& is, CuttingType& type);
std::ostream& operator<<(std::ostream& os, const Mode& mode);
std::istream& operator>>(std::istream& is, Mode& mode);

// Settings of the scheduling and allocation search; the map "scheduler_config" nested in
// the compiler configuration.
class SchedulerConfig final : public ConfigMap {
 public:
  explicit SchedulerConfig(ConfigMap* parent);
  // A copy made on its own belongs to no parent map.
  SchedulerConfig(const SchedulerConfig& other);
  SchedulerConfig(SchedulerConfig&& other);
  SchedulerConfig& operator=(const SchedulerConfig&) = default;

  // True when any of the four interconnect modes is on.
  bool any_interconnect_mode() const;

  ConfigOptionEnum<Mode> mode{this, "mode", Mode::Fast};
  ConfigOption<unsigned int> pre_scheduling_iterations{this, "pre_scheduling_iterations", 100u};
  ConfigOption<unsigned int> main_scheduling_iterations{this, "main_scheduling_iterations", 100u};
  ConfigOption<int> max_data_duplication{this, "max_data_duplication",
                                         std::numeric_limits<int>::max()};
  ConfigOption<int> batch_interleave{this, "batch_interleave", 0};
  ConfigOption<int> fixed_interconnect_size{this, "fixed_interconnect_size", 0,
                                            "Fix length of interconnect to this value. If set to 0 "
                                            "(default) compiler can choose freely."};
  ConfigOption<int> limit_conv_units_lower{this, "limit_conv_units_lower", 0};
  ConfigOption<int> limit_conv_units_upper{this, "limit_conv_units_upper",
                                           std::numeric_limits<int>::max()};
  ConfigOption<int> limit_act_units_lower{this, "limit_act_units_lower", 0};
  ConfigOption<int> limit_act_units_upper{this, "limit_act_units_upper",
                                          std::numeric_limits<int>::max()};
  ConfigOption<bool> shared_data_mode{this, "shared_data_mode", false};
  ConfigOption<bool> shared_weight_mode{this, "shared_weight_mode", false};
  ConfigOption<bool> wide_input_mode{this, "wide_input_mode", false};
  ConfigOption<bool> wide_kernel_mode{this, "wide_kernel_mode", false};
  ConfigOption<std::string> save_solution{this, "save_solution", std::string()};
  ConfigOption<std::string> load_solution{this, "load_solution", std::string()};
  ConfigOption<int> debug_sub_idx{this, "debug_sub_idx", std::numeric_limits<int>::max()};
  ConfigOption<bool> progress_bars{this, "progress_bars", false};
  ConfigOption<bool> progress_bars_hide_when_completed{this, "progress_bars_hide_when_completed",
                                                       true};
  ConfigOption<bool> consider_allocation{this, "consider_allocation", false};
  ConfigOption<int> partitions{this, "partitions", 1};
  ConfigOption<bool> initial_schedule{this, "initial_schedule", false};
  ConfigOption<bool> initial_duplicates{this, "initial_duplicates", false};
  ConfigOption<bool> prefer_act_setup_overlap{this, "prefer_act_setup_overlap", false,
                                              "Prefer scheduling of act instructions on different "
                                              "units to allow overlapping of setup instructions in "
                                              "lowered code"};
};

// The compiler configuration.
class CCfg final : public ConfigMap {
 public:
  CCfg();
  CCfg(const CCfg& other);
  CCfg(CCfg&& other);
  CCfg& operator=(const CCfg&) = default;

  // The configuration of a YAML text; empty when the text's root is not a map. Throws
  // yaml-cpp's parser exception for text that is not YAML, and std::runtime_error,
  // std::invalid_argument or yaml-cpp's conversion exception for bad content.
  static std::optional<CCfg> FromString(const std::string& text);

  ConfigOption<int> max_tile_height{this, "max_tile_height", std::numeric_limits<int>::max()};
  ConfigOption<int> max_tile_width{this, "max_tile_width", std::numeric_limits<int>::max()};
  ConfigOption<int> max_acc_tile_height{this, "max_acc_tile_height",
                                        std::numeric_limits<int>::max()};
  ConfigOption<int> max_acc_tile_width{this, "max_acc_tile_width", std::numeric_limits<int>::max()};
  ConfigOptionEnum<ExecutionTarget> target{this, "target", ExecutionTarget::Simulator,
                                           "NYRA Target for deployment."};
  // Reads the same YAML entry as `target`, through the model table.
  ConfigOptionEnum<VerilatorSimulationArch> verilator_sim_arch{
      this,
      "verilator_sim_arch",
      VerilatorSimulationArch::None,
      "Architecture used for VerilatorSimulation.",
      false,
      false,
      "target"};
  ConfigOption<int> sim_freq_mhz{this, "sim_freq_mhz", 800};
  ConfigOption<bool> dump_ir{this, "dump_ir", false};
  ConfigOption<bool> dump_instr_label{this, "dump_instr_label", false};
  ConfigOption<std::string> dump_instr_path{this, "dump_instr_path", std::string()};
  ConfigOption<bool> use_small_acc_mem{this, "use_small_acc_mem", false};
  ConfigOption<unsigned int> compiler_workers{this, "compiler_workers", 1u};
  ConfigOption<std::string> manual_sg_merge_map{this, "manual_sg_merge_map", std::string()};
  ConfigOptionEnum<CuttingType> cutting_type{this, "cutting_type", CuttingType::CutAndMerge};
  ConfigOption<int> batch_cutting_factor{
      this, "batch_cutting_factor", 1,
      "Batch Cutting Factor (BCF) specifies the number of runtime iterations needed to execute all "
      "the model's "
      "batches.\n"
      "NYRA will generate IP instructions for N/BCF batches then repeat execution for BCF batch "
      "chunks until full "
      "inference is done\n"
      "The number of batches in this model must be a multiple of the batch cutting factor"};
  SchedulerConfig scheduler_config{this};
  ConfigOption<bool> use_fast_dwconv{this, "use_fast_dwconv", true};
  ConfigOption<bool> disable_weight_packing{
      this, "disable_weight_packing", false,
      "Disables weight packing support, if available in the platform"};
  ConfigOption<bool> enable_mm_weight_duplication{this, "enable_mm_weight_duplication", false};
};

}  // namespace nyra::compile
