// The checkpoints of one schedule search: which named points of the search an option value
// covers, the file each checkpoint of a scheduler (or of one part of its split search) lives
// in, and saving and loading a solution there, a loaded one only when it fits the code.
#pragma once

#include <optional>
#include <string>

#include "config/ccfg.h"
#include "virtual/code.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace nyra::compile::schedule {

// Whether the option value (`save_solution` or `load_solution`) covers the checkpoint: the same
// name, "all" or "optimized"; "flattened" covers "initial"; any numbered value covers "initial"
// and "flattened"; preNNNNN covers the pre-scheduling checkpoints up to its count; NNNNN covers
// every pre-scheduling checkpoint and the main checkpoints up to its count. A number that does
// not fit an int throws std::out_of_range (from std::stoi).
bool checkpoint_hit(const std::string& option, const std::string& checkpoint);

// The checkpoint at the end of a chunk that completed `iterations` iterations: the count in
// decimal, padded with 0 to 5 digits, after "pre" for the pre-scheduling phase (pre02500,
// 00100; longer counts in full).
std::string ChunkCheckpoint(int iterations, bool pre_scheduling);

// Throws std::runtime_error naming `path` unless `solution` can schedule `code`: every
// instruction but MergeSubTiles has a unit, in `non_conv_unit_of` or through the super
// convolution `comp_traits` gives it in `super_conv_unit_of`, and every DATA and WEIGHT root the
// code's buffer ledger lists (a merged tile stands for its sub-tiles) has a non-empty copy list in
// `duplicates` whose every copy has a bank in `bank_of`.
void CheckSolutionFits(const Solution& solution,
                       const instructions::CodeEmitter<instructions::InstructionVariant>& code,
                       const CompTraitsMap& comp_traits, const std::string& path);

class SolutionCheckpoints {
 public:
  // The two options and the scheduler's name (the subgraph name, which comes from the host).
  SolutionCheckpoints(std::string save_solution, std::string load_solution,
                      std::string scheduler_name);
  SolutionCheckpoints(const SchedulerConfig& config, std::string scheduler_name);

  // The same options for part `index` of a split search, whose files are its own, so that parts
  // searched at the same time never share one.
  SolutionCheckpoints ForPart(int index) const;

  // "<name>.solution.<checkpoint>", or "<name>.part<i>.solution.<checkpoint>" for a part, in the
  // working directory: the name and the checkpoint each pass through SafeFileName.
  std::string Path(const std::string& checkpoint) const;

  // Writes `solution` to the checkpoint's file when `save_solution` covers the checkpoint.
  // Write failures throw std::runtime_error (SaveSolution). An empty checkpoint is a
  // programming error and fatal.
  void Save(const Solution& solution, const std::string& checkpoint) const;

  // When `load_solution` covers the checkpoint and its file exists: reads it, checks that it
  // fits (CheckSolutionFits), moves it into `solution` and returns true. Otherwise returns false
  // and leaves `solution` as it was. An unreadable or unfitting file throws
  // std::runtime_error naming the file, a failed status query of it
  // std::filesystem::filesystem_error; an empty checkpoint is fatal.
  bool Load(Solution& solution, const std::string& checkpoint,
            const instructions::CodeEmitter<instructions::InstructionVariant>& code,
            const CompTraitsMap& comp_traits) const;

 private:
  std::string save_solution_;
  std::string load_solution_;
  std::string name_;
  std::optional<int> part_;
};

}  // namespace nyra::compile::schedule
