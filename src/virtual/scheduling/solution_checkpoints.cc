// Checkpoint coverage, checkpoint files and the fit of a loaded solution.
#include "virtual/scheduling/solution_checkpoints.h"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include <glog/logging.h>

#include "base/safe_file_name.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/serialize_solution.h"

namespace nyra::compile::schedule {

namespace {

using instructions::InstrId;

// std::isdigit is undefined for negative values other than EOF, which a plain char can hold, hence
// the cast.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The counts of a numbered name: preNNNNN gives (0, N), NNNNN gives (N, 0), any other (0, 0).
// std::stoi reads the leading digits only.
std::pair<int, int> ParseCounts(const std::string& name) {
  // The length test guards name[3]. "pre02500" gives (0, 2500) and "00100" gives (100, 0), since
  // std::stoi reads base 10 despite leading zeros. A bare "pre" falls through to (0, 0).
  if (name.size() > 3 && name.compare(0, 3, "pre") == 0 && IsDigit(name[3])) {
    return {0, std::stoi(name.substr(3))};
  }
  if (!name.empty() && IsDigit(name[0])) return {std::stoi(name), 0};
  return {0, 0};
}

[[noreturn]] void ThrowUnfit(const std::string& path, const std::string& what) {
  throw std::runtime_error("The solution checkpoint '" + path + "' does not fit the code: " + what);
}

// An instruction has its own entry or, as a convolution of a super convolution on a single unit,
// inherits that one's unit through its traits.
bool HasUnit(const Solution& solution, const CompTraitsMap& comp_traits, InstrId id) {
  if (solution.non_conv_unit_of.count(id) != 0) return true;
  const auto traits = comp_traits.find(id);
  return traits != comp_traits.end() &&
         solution.super_conv_unit_of.contains(traits->second.super_conv);
}

// An empty copy list counts as a misfit; without that test the loop would accept it.
bool HasBankedCopies(const Solution& solution, const buffer::XBuf& buf) {
  const auto dups = solution.duplicates.find(buf);
  if (dups == solution.duplicates.end() || dups->second.empty()) return false;
  for (const IdGen<Instance>::Id dup : dups->second) {
    if (!solution.bank_of.contains(DupOf(buf, dup))) return false;
  }
  return true;
}

}  // namespace

// The tests run from names to counts, and their order matters. A count of 0 means "not numbered of
// this kind". For example, "00100" covers "pre02500" and "00050" but not "00250", while "pre00500"
// covers "pre00250" and no main checkpoint.
bool checkpoint_hit(const std::string& option, const std::string& checkpoint) {
  if (option == checkpoint) return true;
  if (option == "all" || option == "optimized") return true;
  if (option == "flattened" && checkpoint == "initial") return true;
  const auto [main_o, pre_o] = ParseCounts(option);
  const auto [main_c, pre_c] = ParseCounts(checkpoint);
  if (checkpoint == "initial" || checkpoint == "flattened") return main_o != 0 || pre_o != 0;
  if (pre_o != 0 && pre_c != 0 && pre_o >= pre_c) return true;
  // From here only a main count can cover anything, so a "pre" option stops here.
  if (main_o == 0) return false;
  if (pre_c != 0) return true;
  // A checkpoint name without a count, such as "optimized", ends up false here for a numbered
  // option.
  return main_c != 0 && main_o >= main_c;
}

std::string ChunkCheckpoint(int iterations, bool pre_scheduling) {
  std::string digits = std::to_string(iterations);
  // The guard keeps the unsigned 5 - size from wrapping for long counts: 100 becomes "00100",
  // 250000 stays as it is.
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return pre_scheduling ? "pre" + digits : digits;
}

// Stops at the first misfit, with units checked before buffers, so the message names one problem
// even when there are several.
void CheckSolutionFits(const Solution& solution,
                       const instructions::CodeEmitter<instructions::InstructionVariant>& code,
                       const CompTraitsMap& comp_traits, const std::string& path) {
  for (const InstrId id : code.program_order) {
    const auto& instr = code.instructions.at(id).first;
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) continue;
    if (!HasUnit(solution, comp_traits, id)) {
      ThrowUnfit(path, "instruction " + instructions::to_string(id) + " has no unit");
    }
  }
  // Copies belong to the roots (a merged tile for its sub-tiles), as the list scheduler reads
  // them.
  BufferLedger ledger;
  ledger.Populate(code);
  for (const buffer::XBuf& buf : ledger.root_buffers_) {
    // Zero buffers, and kinds other than DATA and WEIGHT below, are not required to have copies or
    // banks.
    if (buffer::IsZeroBuf(buf)) continue;
    if (!std::holds_alternative<buffer::DBuf>(buf) && !std::holds_alternative<buffer::WBuf>(buf)) {
      continue;
    }
    if (HasBankedCopies(solution, buf)) continue;
    std::ostringstream what;
    what << "buffer " << buf << " has no copies with banks";
    ThrowUnfit(path, what.str());
  }
}

SolutionCheckpoints::SolutionCheckpoints(std::string save_solution, std::string load_solution,
                                         std::string scheduler_name)
    : save_solution_(std::move(save_solution)),
      load_solution_(std::move(load_solution)),
      name_(std::move(scheduler_name)) {}

SolutionCheckpoints::SolutionCheckpoints(const SchedulerConfig& config, std::string scheduler_name)
    : SolutionCheckpoints(config.save_solution, config.load_solution, std::move(scheduler_name)) {}

// Calling this on a part replaces its index; parts do not nest.
SolutionCheckpoints SolutionCheckpoints::ForPart(int index) const {
  SolutionCheckpoints part = *this;
  part.part_ = index;
  return part;
}

std::string SolutionCheckpoints::Path(const std::string& checkpoint) const {
  std::string path = SafeFileName(name_);
  // Tests whether an index is present, not its value, so part 0 gets its own ".part0" file.
  if (part_) path += ".part" + std::to_string(*part_);
  return path + ".solution." + SafeFileName(checkpoint);
}

void SolutionCheckpoints::Save(const Solution& solution, const std::string& checkpoint) const {
  // Checked before the option is compared, because an empty option would equal an empty checkpoint
  // and count as a hit.
  CHECK(!checkpoint.empty()) << "SaveSolution"
                             << " called with empty checkpoint";
  if (!checkpoint_hit(save_solution_, checkpoint)) return;
  SaveSolution(solution, Path(checkpoint));
}

bool SolutionCheckpoints::Load(
    Solution& solution, const std::string& checkpoint,
    const instructions::CodeEmitter<instructions::InstructionVariant>& code,
    const CompTraitsMap& comp_traits) const {
  CHECK(!checkpoint.empty()) << "LoadSolution"
                             << " called with empty checkpoint";
  if (!checkpoint_hit(load_solution_, checkpoint)) return false;
  const std::string path = Path(checkpoint);
  // A missing file is an ordinary outcome that returns false, so the caller carries on with the
  // solution it has.
  if (!std::filesystem::exists(std::filesystem::status(path))) return false;
  // Read and checked in a local first, so that a throw from either step leaves the caller's
  // solution untouched. Only a fitting one is moved over.
  Solution loaded = LoadSolution(path);
  CheckSolutionFits(loaded, code, comp_traits, path);
  solution = std::move(loaded);
  return true;
}

}  // namespace nyra::compile::schedule
