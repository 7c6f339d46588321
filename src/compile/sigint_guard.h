// Ctrl+C during the schedule search: the first asks every search to stop early and keep
// its best schedule, the second ends the process.
#pragma once

#include <atomic>
#include <csignal>

namespace nyra::compile {

// Set by the SIGINT handler, polled by the schedule searches of the running compile.
extern std::atomic<bool> early_exit;

// The SIGINT handler: sets `early_exit` and writes a fixed notice to standard error on
// the first signal; on a later one ends the process at once with the signal number as
// exit status. Does only async-signal-safe work (no lock, no logging).
void signal_callback_handler(int signum);

// Installs `signal_callback_handler` for SIGINT for the lifetime of the guard and puts
// back the disposition it replaced on every way out of the scope, so that an
// interrupted or failed compile leaves no handler behind. `early_exit` is cleared on
// installation: a Ctrl+C in one compile never shortens the search of a later one.
// Compiles on several threads overlap: their guards share the handler and the flag, so
// a Ctrl+C stops every search then running; the first guard installs and clears, the
// last one restores.
class SigintGuard {
 public:
  SigintGuard();
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;
  ~SigintGuard();
};

}  // namespace nyra::compile
