// Shared pieces of the reader fuzzing harnesses: the rule that only the library's two
// user-error exception types may leave a reader, and a private file for readers that
// take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nyra::fuzz {

// Runs `read`; a std::runtime_error or std::invalid_argument (bad input, reported) is the
// expected way to refuse input and is swallowed; anything else escapes and ends the run as
// a finding. Returns true when `read` returned normally.
template <typename Read>
bool Refuses(Read&& read) {
  try {
    read();
    return false;
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  }
  return true;
}

// Aborts with `what` when an accepted input does not survive writing and reading back.
[[noreturn]] inline void RoundTripFailed(const std::string& what) {
  std::cerr << "accepted input does not survive write-then-read: " << what << "\n";
  std::abort();
}

// A file in a folder of this process's own for readers that take a path; the folder is removed
// at exit.
const std::string& ScratchPath();

// Writes `size` bytes to ScratchPath() and returns the path.
const std::string& WriteScratch(const std::uint8_t* data, std::size_t size);

std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

// Sets up the library's logging once and keeps messages below ERROR out of the output, so that
// runs of the executors and the compiler are not slowed by their progress messages.
void QuietLogs();

// Opens the three simulator plug-ins once and never closes them. libFuzzer keeps reading the
// coverage counters of every instrumented library it has seen loaded, so a plug-in that the
// library unloads after a run would leave it reading unmapped memory; held open here, the
// library's own close leaves them mapped. A plug-in that cannot be opened is left to the run.
void KeepPluginsLoaded();

// Makes the process's own scratch folder the working directory, once: the compiler writes its
// Graphviz files there.
void WorkInScratchFolder();

}  // namespace nyra::fuzz
