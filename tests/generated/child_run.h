// One network in a child process: the program of the build runs the roads on the network's
// file and reports on a pipe, so that a process end or a hang is a failure of that network,
// placed at the road it reached, and not the end of the run.
#pragma once

#include <filesystem>
#include <string>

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
};

// Runs `recipe` in a child; never throws for anything the child does.
Verdict RunInChild(const NetRecipe& recipe, const ChildOptions& options);

// The child's side: reads the network file, runs the roads and writes the protocol lines on
// standard output. Returns the process's exit code.
int ChildMain(const std::string& network_file, const std::string& only_road, int threads);

}  // namespace nyra::netgen
