// The compile's worker pools, and the refusal of worker counts they cannot start.
#include "compile/compile_pools.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nyra::compile {
namespace {

// The number a /proc/sys file holds; nullopt when it cannot be read as one.
std::optional<std::uint64_t> SystemLimit(const char* path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value) || value == 0) return std::nullopt;
  return value;
}

std::string WorkersText(unsigned compiler_workers) {
  return "Config option 'compiler_workers' is " + std::to_string(compiler_workers);
}

thread_pool StartPool(unsigned compiler_workers) {
  try {
    return thread_pool(compiler_workers);
  } catch (const std::system_error& e) {
    throw std::runtime_error(
        WorkersText(compiler_workers) +
        ", and the compiler could not start that many worker threads: " + e.what());
  }
}

}  // namespace

void CheckCompilerWorkers(unsigned compiler_workers) {
  if (compiler_workers == 0) return;
  const std::uint64_t needed = 2 * std::uint64_t{compiler_workers};
  const struct {
    const char* name;
    const char* path;
  } limits[] = {{"kernel.threads-max", "/proc/sys/kernel/threads-max"},
                {"kernel.pid_max", "/proc/sys/kernel/pid_max"}};
  // The tighter of the two limits is the one to name.
  const char* name = nullptr;
  std::uint64_t most = 0;
  for (const auto& limit : limits) {
    const std::optional<std::uint64_t> value = SystemLimit(limit.path);
    if (!value || (name != nullptr && *value >= most)) continue;
    name = limit.name;
    most = *value;
  }
  if (name == nullptr || needed <= most) return;
  throw std::invalid_argument(WorkersText(compiler_workers) +
                              ", but the compiler starts two pools of that many worker threads "
                              "and this system runs at most " +
                              std::to_string(most) + " threads (" + name + ")");
}

CompilePools::CompilePools(const unsigned& compiler_workers)
    : search(StartPool(compiler_workers)), subgraphs(StartPool(compiler_workers)) {}

}  // namespace nyra::compile
