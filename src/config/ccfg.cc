// Compiler and scheduler configurations: the text forms of their enums, copying, and
// parsing of the compiler configuration text with its mandatory-option checks.
#include "config/ccfg.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace nyra::compile {

namespace {

// Reads the first white-space-delimited word; an empty or blank stream gives "".
std::string ReadWord(std::istream& is) {
  // Extraction skips leading white space and stops at the next, so any later words stay unread. On
  // a blank stream it also sets the fail state, so the operators below can assign a default and
  // still return a failed stream.
  std::string word;
  is >> word;
  return word;
}

constexpr const char* kVerilatorModelPrefix = "Simulator:";

// Pairs a model with its bare name, without the prefix. Parsing, printing and the error text for a
// bad target all go through the table of these rows, so a new model needs a row there as well as a
// case label in the output operator.
struct VerilatorModelText {
  VerilatorSimulationArch model;
  const char* text;
};

constexpr VerilatorModelText kVerilatorModels[] = {
    {VerilatorSimulationArch::K115, "K115"}, {VerilatorSimulationArch::K120, "K120"},
    {VerilatorSimulationArch::K140, "K140"}, {VerilatorSimulationArch::K170, "K170"},
    {VerilatorSimulationArch::M115, "M115"}, {VerilatorSimulationArch::M120, "M120"},
    {VerilatorSimulationArch::M140, "M140"}, {VerilatorSimulationArch::M170, "M170"},
    {VerilatorSimulationArch::M180, "M180"}, {VerilatorSimulationArch::M190, "M190"},
};

// The model a target word names: a "Simulator:<model>" word names one of the models,
// "VerilatorSimulator" the custom model, and every other word none.
VerilatorSimulationArch ModelOfTargetWord(const std::string& word) {
  if (word == "VerilatorSimulator") return VerilatorSimulationArch::Custom;
  for (const auto& [model, text] : kVerilatorModels) {
    // The whole word must match, case included: "Simulator:K140" gives K140, while "K140",
    // "Simulator" and "Simulator:K999" all end up as None.
    if (word == std::string(kVerilatorModelPrefix) + text) return model;
  }
  return VerilatorSimulationArch::None;
}

// Gives the one spelling used for both printing and parsing a target. A value outside the
// enumerators gives nullptr, which callers must not stream or compare as text.
const char* TargetText(ExecutionTarget target) {
  switch (target) {
    case ExecutionTarget::Interpreter:
      return "Interpreter";
    case ExecutionTarget::InterpreterHw:
      return "InterpreterHw";
    case ExecutionTarget::Simulator:
      return "Simulator";
    case ExecutionTarget::IP:
      return "IP";
    case ExecutionTarget::Empty:
      return "Empty";
    case ExecutionTarget::VerilatorSimulator:
      return "VerilatorSimulator";
    case ExecutionTarget::Quantizer:
      return "Quantizer";
    case ExecutionTarget::InterpreterHwBf16:
      return "InterpreterHwBf16";
    case ExecutionTarget::InterpreterBf16:
      return "InterpreterBf16";
    case ExecutionTarget::SimulatorBf16:
      return "SimulatorBf16";
  }
  return nullptr;
}

// The parser accepts plain target names only from this list, so an enumerator left out here would
// print but not read back.
constexpr ExecutionTarget kAllTargets[] = {
    ExecutionTarget::Interpreter,     ExecutionTarget::InterpreterHw,
    ExecutionTarget::Simulator,       ExecutionTarget::IP,
    ExecutionTarget::Empty,           ExecutionTarget::VerilatorSimulator,
    ExecutionTarget::Quantizer,       ExecutionTarget::InterpreterHwBf16,
    ExecutionTarget::InterpreterBf16, ExecutionTarget::SimulatorBf16,
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const ExecutionTarget& target) {
  const char* text = TargetText(target);
  if (text == nullptr) LOG(FATAL) << "Unknown ExecutionTarget";
  return os << text;
}

std::istream& operator>>(std::istream& is, ExecutionTarget& target) {
  const std::string word = ReadWord(is);
  // A blank entry selects Interpreter, which differs from the Simulator default that CCfg gives
  // the option.
  if (word.empty()) {
    target = ExecutionTarget::Interpreter;
    return is;
  }
  // Model words come first because "Simulator:K115" equals no plain target name. Only the target
  // kind is kept here: it prints as "VerilatorSimulator", which reads back as the Custom model, so
  // the exact model lives in the VerilatorSimulationArch value alone.
  if (ModelOfTargetWord(word) != VerilatorSimulationArch::None) {
    target = ExecutionTarget::VerilatorSimulator;
    return is;
  }
  for (ExecutionTarget candidate : kAllTargets) {
    if (word == TargetText(candidate)) {
      target = candidate;
      return is;
    }
  }
  // A word such as "Simulator:K999" also lands here, since it is neither a known model nor a plain
  // target. The message is built from both tables, and target is left unassigned.
  std::string valid;
  for (ExecutionTarget candidate : kAllTargets) valid += std::string(TargetText(candidate)) + ", ";
  valid += std::string(kVerilatorModelPrefix) + "<model> with <model> one of";
  for (const auto& [model, text] : kVerilatorModels) valid += std::string(" ") + text;
  throw std::invalid_argument("Incorrect target " + word + "; the targets are " + valid);
}

std::ostream& operator<<(std::ostream& os, const VerilatorSimulationArch& arch) {
  switch (arch) {
    case VerilatorSimulationArch::None:
      return os << "None";
    case VerilatorSimulationArch::Custom:
      return os << "Custom";
    case VerilatorSimulationArch::K115:
    case VerilatorSimulationArch::K120:
    case VerilatorSimulationArch::K140:
    case VerilatorSimulationArch::K170:
    case VerilatorSimulationArch::M115:
    case VerilatorSimulationArch::M120:
    case VerilatorSimulationArch::M140:
    case VerilatorSimulationArch::M170:
    case VerilatorSimulationArch::M180:
    case VerilatorSimulationArch::M190:
      // The loop finds a row for each model listed above as long as the table is complete; a model
      // without one falls through to the fatal log.
      for (const auto& [model, text] : kVerilatorModels) {
        if (model == arch) return os << text;
      }
      break;
  }
  LOG(FATAL) << "Unknown VerilatorSimulationArch";
  return os;
}

std::istream& operator>>(std::istream& is, VerilatorSimulationArch& arch) {
  // No word is rejected, because ordinary targets such as "IP" pass through here too and must give
  // None. The bare names printed above are not input forms: "K115" also reads as None.
  arch = ModelOfTargetWord(ReadWord(is));
  return is;
}

std::ostream& operator<<(std::ostream& os, const CuttingType& type) {
  switch (type) {
    case CuttingType::Legacy:
      return os << "Legacy";
    case CuttingType::Topological:
      return os << "Topological";
    case CuttingType::CutAndMerge:
      return os << "CutAndMerge";
  }
  return os;
}

std::istream& operator>>(std::istream& is, CuttingType& type) {
  const std::string word = ReadWord(is);
  if (word.empty() || word == "CutAndMerge") {
    type = CuttingType::CutAndMerge;
  } else if (word == "Topological") {
    type = CuttingType::Topological;
  } else if (word == "Legacy") {
    // Legacy can still be printed, but as input it gets its own message, apart from unknown words.
    throw std::invalid_argument("disabled cutting type: " + word);
  } else {
    throw std::invalid_argument("incorrect type_string: " + word);
  }
  return is;
}

std::ostream& operator<<(std::ostream& os, const Mode& mode) {
  switch (mode) {
    case Mode::Fast:
      return os << "Fast";
    case Mode::Slow:
      return os << "Slow";
  }
  LOG(FATAL) << "Unknown Mode";
  return os;
}

std::istream& operator>>(std::istream& is, Mode& mode) {
  const std::string word = ReadWord(is);
  if (word.empty() || word == "Fast") {
    mode = Mode::Fast;
  } else if (word == "Slow") {
    mode = Mode::Slow;
  } else {
    throw std::invalid_argument("incorrect mode_string: " + word);
  }
  return is;
}

SchedulerConfig::SchedulerConfig(ConfigMap* parent) : ConfigMap("scheduler_config", parent) {}

// Delegating first builds the options bound to this object; the assignment then brings over the
// settings.
SchedulerConfig::SchedulerConfig(const SchedulerConfig& other) : SchedulerConfig(nullptr) {
  *this = other;
}

// The named parameter is an lvalue, so this assignment copies and does not move.
SchedulerConfig::SchedulerConfig(SchedulerConfig&& other) : SchedulerConfig(nullptr) {
  *this = other;
}

bool SchedulerConfig::any_interconnect_mode() const {
  return static_cast<bool>(shared_data_mode) || static_cast<bool>(shared_weight_mode) ||
         static_cast<bool>(wide_input_mode) || static_cast<bool>(wide_kernel_mode);
}

CCfg::CCfg() : ConfigMap("NYRA Compiler Config") {}

// The delegated constructor attaches the nested scheduler_config to the new object before values
// are assigned, so it does not refer to the source as its parent.
CCfg::CCfg(const CCfg& other) : CCfg() { *this = other; }

CCfg::CCfg(CCfg&& other) : CCfg() { *this = other; }

std::optional<CCfg> CCfg::FromString(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  // Empty text loads as a null node, so it returns here just as a lone scalar or a list does.
  if (!root.IsMap()) return std::nullopt;

  CCfg config;
  config.ParseYaml(root);
  config.max_tile_height.CheckMandatory();
  config.max_tile_width.CheckMandatory();
  // The checks need the parsed values, so they follow ParseYaml. The accumulator tile limits are
  // demanded only when this option is on.
  if (config.use_small_acc_mem) {
    config.max_acc_tile_height.CheckMandatory();
    config.max_acc_tile_width.CheckMandatory();
  }
  // Wrapping the local in the optional runs the CCfg move constructor, which rebuilds the options
  // for the returned object.
  return config;
}

}  // namespace nyra::compile
