// One network in a child process: the program of the build runs the roads on the network's
// file and reports on a pipe, so that a process end or a hang is a failure of that network,
// placed at the road it reached, and not the end of the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "generated/net_recipe.h"
#include "generated/oracle.h"

namespace nyra::netgen {

struct ChildOptions {
  // The program that runs a network file (nyra_netgen, which has the child mode).
  std::filesystem::path program;
  // A network still running after this many seconds is a hang.
  int timeout_seconds = 900;
  // The road to run alone (empty: all) and the interpreters' threads, as in OracleOptions.
  std::string only_road;
  int threads = 2;
  // The child's address space limit (RLIMIT_AS), so that a runaway network fails alone rather
  // than taking the machine; 0: no limit. Sanitizer builds reserve far more address space
  // than they use and run without one.
  std::uint64_t memory_limit_bytes = std::uint64_t{6} << 30;
  // "NAME=VALUE" entries the child's environment has besides this process's (an instruction
  // set a run is held to, as ONEDNN_MAX_CPU_ISA=AVX2).
  std::vector<std::string> environment = {};
};

// Address sanitizer maps terabytes of shadow memory, which no address space limit admits.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kChildMemoryLimitApplies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kChildMemoryLimitApplies = false;
#else
inline constexpr bool kChildMemoryLimitApplies = true;
#endif
#else
inline constexpr bool kChildMemoryLimitApplies = true;
#endif

// Runs `recipe` in a child; never throws for anything the child does.
Verdict RunInChild(const NetRecipe& recipe, const ChildOptions& options);

// The child's side: reads the network file, runs the roads and writes the protocol lines on
// standard output. Returns the process's exit code.
int ChildMain(const std::string& network_file, const std::string& only_road, int threads);

}  // namespace nyra::netgen
