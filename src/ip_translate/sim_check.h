// Checks of what a simulated program does. The program comes from an artifact the host hands
// in, so a damaged one can fail them: they throw std::runtime_error with the "Check failed: "
// text rather than end the host's process.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/user_error.h"

namespace nyra::sim {

// Throws "Check failed: <condition> <message>" unless `ok`.
inline void SimCheck(bool ok, std::string_view condition, std::string_view message = {}) {
  if (!ok) FailCheck(condition, message);
}

// The text of `parts` written one after the other to a stream.
template <typename... Parts>
std::string Streamed(const Parts&... parts) {
  std::ostringstream os;
  (os << ... << parts);
  return os.str();
}

// Runs `simulate`; an error of the library's range checks (std::logic_error: a map or vector
// lookup out of range, a wild field) becomes std::runtime_error naming the sub-function and the
// instruction `where()` describes, so that it reaches the host as an error of the run.
template <typename Simulate, typename Where>
auto ReportingRunErrors(int run, Simulate&& simulate, Where&& where) {
  try {
    return std::forward<Simulate>(simulate)();
  } catch (const std::logic_error& e) {
    throw std::runtime_error("The simulation of sub-function " + std::to_string(run) +
                             " failed at " + where() + ": " + e.what());
  }
}

}  // namespace nyra::sim
