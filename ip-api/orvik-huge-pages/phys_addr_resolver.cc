// The System V client of the hugepage address service.
#include "ip-api/orvik-huge-pages/phys_addr_resolver.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr int kProjectId = 2023;
constexpr std::size_t kTextSize = 16;
constexpr auto kPollInterval = std::chrono::milliseconds(1);

struct Request {
  long type;
  std::int64_t pid;
  std::uint64_t virt;
};
static_assert(sizeof(Request) == sizeof(long) + kTextSize);

// Room for more than the 16 bytes a reply has, so that a longer one shows as such (it is
// truncated with MSG_NOERROR and so leaves the queue instead of blocking it).
struct Reply {
  long type;
  unsigned char text[kTextSize + 8];
};

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& step, int error) {
  throw std::runtime_error(step + ": " + std::strerror(error));
}

[[noreturn]] void Reject(const std::string& why) {
  throw std::runtime_error("Rejected hugepage address reply: " + why);
}

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

std::string Octal(unsigned value) {
  std::ostringstream out;
  out << "0" << std::oct << value;
  return out.str();
}

bool TrustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A queue another user could write to would let that user choose the addresses that go into
// DMA descriptors, so only a private queue of this user or root is used.
int OpenQueue(key_t key) {
  const int created = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
  if (created >= 0) return created;
  if (errno != EEXIST) Fail("Failed to open the hugepage address queue", errno);
  const int queue = msgget(key, 0);
  if (queue < 0) Fail("Failed to open the hugepage address queue", errno);
  msqid_ds state{};
  if (msgctl(queue, IPC_STAT, &state) != 0)
    Fail("Failed to check the hugepage address queue", errno);
  const unsigned mode = state.msg_perm.mode & 0777;
  if (!TrustedUid(state.msg_perm.uid) || (mode & 0007) != 0) {
    throw std::runtime_error("Refusing the hugepage address queue: owner uid " +
                             std::to_string(state.msg_perm.uid) + ", mode " + Octal(mode));
  }
  return queue;
}

// A reply that came after an earlier request gave up would otherwise answer this one.
void DropStaleReplies(int queue, long pid) {
  Reply stale{};
  while (msgrcv(queue, &stale, sizeof(stale.text), pid, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

void Send(int queue, const Request& request, Clock::time_point deadline) {
  while (msgsnd(queue, &request, kTextSize, IPC_NOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) Fail("Failed to send message", errno);
    if (Clock::now() >= deadline) {
      throw std::runtime_error("Failed to send message: the hugepage address queue stayed full");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::size_t Receive(int queue, long pid, Reply& reply, Clock::time_point deadline,
                    std::chrono::milliseconds timeout) {
  while (true) {
    const ssize_t bytes = msgrcv(queue, &reply, sizeof(reply.text), pid, IPC_NOWAIT | MSG_NOERROR);
    if (bytes >= 0) return static_cast<std::size_t>(bytes);
    if (errno == EINTR) continue;
    if (errno != ENOMSG) Fail("Failed to received message", errno);
    if (Clock::now() >= deadline) {
      throw std::runtime_error(
          "Failed to received message: no reply from the hugepage address "
          "service within " +
          std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The last sender on the queue is the replier: another process, of root or this user.
void CheckSender(int queue) {
  msqid_ds state{};
  if (msgctl(queue, IPC_STAT, &state) != 0)
    Fail("Failed to check the hugepage address queue", errno);
  const pid_t sender = state.msg_lspid;
  if (sender == getpid()) Reject("sent by this process");
  struct stat process {};
  if (stat(("/proc/" + std::to_string(sender)).c_str(), &process) != 0) {
    Reject("sender process " + std::to_string(sender) + " cannot be checked");
  }
  if (!TrustedUid(process.st_uid)) {
    Reject("sender process " + std::to_string(sender) + " belongs to uid " +
           std::to_string(process.st_uid));
  }
}

std::uint64_t CheckAddress(const Reply& reply) {
  std::uint64_t physical = 0;
  std::memcpy(&physical, reply.text, sizeof(physical));
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (physical == 0 || physical == ~std::uint64_t{0} || physical % page != 0) {
    Reject("address " + Hex(physical) + " is not a page address");
  }
  return physical;
}

}  // namespace

key_t AddressServiceKey() {
  const key_t key = ftok("/tmp", kProjectId);
  if (key == -1) Fail("Failed to make the hugepage address queue key from /tmp", errno);
  return key;
}

SysVPhysAddrResolver::SysVPhysAddrResolver() : timeout_(kDefaultTimeout) {}

SysVPhysAddrResolver::SysVPhysAddrResolver(key_t key, std::chrono::milliseconds timeout)
    : key_(key), timeout_(timeout) {}

std::uint64_t SysVPhysAddrResolver::Resolve(const void* virt) const {
  const int queue = OpenQueue(key_ ? *key_ : AddressServiceKey());
  const long pid = getpid();
  DropStaleReplies(queue, pid);
  const Clock::time_point deadline = Clock::now() + timeout_;
  Send(queue, Request{1, pid, reinterpret_cast<std::uint64_t>(virt)}, deadline);
  Reply reply{};
  const std::size_t bytes = Receive(queue, pid, reply, deadline, timeout_);
  if (bytes != kTextSize) {
    Reject(std::to_string(bytes) + " bytes of text instead of " + std::to_string(kTextSize));
  }
  CheckSender(queue);
  return CheckAddress(reply);
}
