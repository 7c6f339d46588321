// The fake hugepage address service.
#include "platform/hugepages/fake_address_service.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "platform/hugepages/fake_physical_map.h"

namespace nyra::platform {
namespace {

// Answers address requests on a System V message queue, from a forked child or from a thread of
// this process. The constructor gets the queue and starts a loop in which each turn polls once,
// shapes the reply as the test asked and sends it under the requester's pid, so that clients
// sharing the queue can each pick out their own. The thread's loop ends when stop_ is set, the
// child's when its parent changes, and both when the queue is gone.
struct Request {
  long type;
  std::int64_t pid;
  std::uint64_t virt;
};

struct Message {
  long type;
  unsigned char text[24];
};

// One poll of the queue; false once the queue is gone. Only system calls, so that it also runs
// in a child forked from a threaded test process.
bool AnswerOne(int queue, FakeAddressService::Reply reply) {
  using Reply = FakeAddressService::Reply;
  Request request{};
  // The 16 bytes are pid and virt; msgrcv's size leaves out the leading type.
  if (msgrcv(queue, &request, 16, 1, IPC_NOWAIT) < 0) {
    if (errno == EIDRM || errno == EINVAL) return false;
    // With no request waiting it naps 1 ms and still returns true, so the caller looks at its own
    // stop condition between polls.
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    return true;
  }
  if (reply == Reply::kSilent) return true;
  std::uint64_t phys = FakePhysicalAddress(reinterpret_cast<const void*>(request.virt));
  std::size_t text_size = 16;
  if (reply == Reply::kShortText) text_size = 8;
  if (reply == Reply::kLongText) text_size = 24;
  if (reply == Reply::kUnaligned) phys += 0x10;
  if (reply == Reply::kZero) phys = 0;
  if (reply == Reply::kAllOnes) phys = ~std::uint64_t{0};
  Message message{};
  message.type = static_cast<long>(request.pid);
  std::memcpy(message.text, &phys, sizeof(phys));
  msgsnd(queue, &message, text_size, 0);
  return true;
}

}  // namespace

FakeAddressService::FakeAddressService(key_t key, Reply reply, Sender sender)
    : queue_(msgget(key, IPC_CREAT | 0600)) {
  if (queue_ < 0) {
    throw std::runtime_error(std::string("FakeAddressService: msgget failed: ") +
                             std::strerror(errno));
  }
  if (sender == Sender::kThisProcess) {
    thread_ = std::thread([this, reply] {
      while (!stop_ && AnswerOne(queue_, reply)) {
      }
    });
    return;
  }
  const pid_t parent = getpid();
  child_ = fork();
  if (child_ < 0) {
    // The destructor does not run when the constructor throws, so the queue is removed here.
    msgctl(queue_, IPC_RMID, nullptr);
    throw std::runtime_error(std::string("FakeAddressService: fork failed: ") +
                             std::strerror(errno));
  }
  if (child_ == 0) {
    // Ends with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent check catches a parent that ended before prctl took effect, for which no signal
    // would come.
    while (getppid() == parent && AnswerOne(queue_, reply)) {
    }
    _exit(0);
  }
}

FakeAddressService::~FakeAddressService() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (child_ > 0) {
    kill(child_, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    waitpid(child_, nullptr, 0);
  }
  msgctl(queue_, IPC_RMID, nullptr);
}

}  // namespace nyra::platform
