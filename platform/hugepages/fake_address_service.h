// A stand-in for the hugepage address service on a key of the test's choosing. It answers
// type-1 requests {pid, virtual address} with a message of type pid whose first 8 bytes are the
// fake physical address, from a child process (as the real service does) or, to show what the
// client refuses, from a thread of this process; it can also send malformed replies or none.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace nyra::platform {

class FakeAddressService {
 public:
  enum class Reply {
    kPhysical,   // the fake physical address, 16 bytes of text
    kShortText,  // the address in 8 bytes of text
    kLongText,   // the address in 24 bytes of text
    kUnaligned,  // the address plus 0x10
    kZero,
    kAllOnes,
    kSilent,  // takes requests and never answers
  };
  enum class Sender { kOtherProcess, kThisProcess };

  // Creates the queue (mode 0600) and starts answering.
  FakeAddressService(key_t key, Reply reply = Reply::kPhysical,
                     Sender sender = Sender::kOtherProcess);
  // Stops answering and removes the queue.
  ~FakeAddressService();
  FakeAddressService(const FakeAddressService&) = delete;
  FakeAddressService& operator=(const FakeAddressService&) = delete;

 private:
  int queue_;
  pid_t child_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nyra::platform
