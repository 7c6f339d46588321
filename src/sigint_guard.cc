// SIGINT handler of the scheduling stage and the scope guard that installs it.
#include "sigint_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nyra::compile {

std::atomic<bool> early_exit{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Whether a guard is alive; keeps two compiles from sharing one disposition and flag.
std::atomic<bool> guard_alive{false};

constexpr char kFirstSigintNotice[] =
    "Caught SIGINT, will early abort the optimization process and use the current best "
    "schedule. Please wait a few minutes to let the program finish. If you want to exit the "
    "program immediately, press Ctrl+C again.\n";

}  // namespace

void signal_callback_handler(int signum) {
  if (early_exit.exchange(true)) _exit(signum);
  // Nothing useful can be done about a failed write from inside a signal handler.
  [[maybe_unused]] ssize_t written =
      write(STDERR_FILENO, kFirstSigintNotice, sizeof(kFirstSigintNotice) - 1);
}

SigintGuard::SigintGuard() {
  if (guard_alive.exchange(true)) {
    throw std::runtime_error(
        "Another compile is already in its scheduling stage in this process; compiles must "
        "not run at the same time");
  }
  early_exit = false;
  struct sigaction action {};
  action.sa_handler = &signal_callback_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, &previous_) != 0) {
    const int error = errno;
    guard_alive = false;
    throw std::runtime_error(std::string("Cannot install the SIGINT handler: ") +
                             std::strerror(error));
  }
}

SigintGuard::~SigintGuard() {
  sigaction(SIGINT, &previous_, nullptr);
  guard_alive = false;
}

}  // namespace nyra::compile
