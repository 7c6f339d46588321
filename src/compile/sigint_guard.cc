// SIGINT handler of the scheduling stage and the scope guard that installs it.
#include "compile/sigint_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace nyra::compile {

std::atomic<bool> early_exit{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The guards alive in this process share one handler and one flag: the first installs the
// handler and clears the flag, the last puts back the disposition the first replaced.
std::mutex guards_mutex;
int guards_alive = 0;
struct sigaction previous_disposition {};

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
  const std::lock_guard<std::mutex> lock(guards_mutex);
  if (guards_alive > 0) {
    ++guards_alive;
    return;
  }
  early_exit = false;
  struct sigaction action {};
  action.sa_handler = &signal_callback_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, &previous_disposition) != 0) {
    const int error = errno;
    throw std::runtime_error(std::string("Cannot install the SIGINT handler: ") +
                             std::strerror(error));
  }
  guards_alive = 1;
}

SigintGuard::~SigintGuard() {
  const std::lock_guard<std::mutex> lock(guards_mutex);
  if (--guards_alive == 0) sigaction(SIGINT, &previous_disposition, nullptr);
}

}  // namespace nyra::compile
