// The address-service client against the stand-in service on a private key: the round trip,
// the replies it refuses, the silent service and the queues it will not use.
#include "ip-api/orvik-huge-pages/phys_addr_resolver.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "ip-api/orvik-huge-pages/huge_pages.h"
#include "platform/hugepages/fake_address_service.h"
#include "platform/hugepages/fake_huge_pages.h"
#include "platform/hugepages/fake_physical_map.h"
#include "support/temp_dir.h"

namespace {

using nyra::platform::FakeAddressService;
using namespace std::chrono_literals;

// The runtimes ask about page starts.
class Page {
 public:
  // mmap returns page-aligned memory, which an ordinary object would not guarantee. Read access is
  // enough because the tests pass on the address without writing through it.
  Page() : address_(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Page() { munmap(address_, 4096); }
  const void* get() const { return address_; }

 private:
  void* address_;
};

// Gives each test a queue key made from its own temporary folder instead of the /tmp key that the
// real service uses.
class AddressServiceTest : public ::testing::Test {
 protected:
  AddressServiceTest() : key_(ftok(dir_.path().c_str(), 7)) {}

  // Turns the outcome into text so that tests can compare it directly. Success gives "no
  // exception", which then shows up in the failed comparison; an exception of another type passes
  // through and fails the test.
  std::string Failure(const SysVPhysAddrResolver& resolver) {
    try {
      resolver.Resolve(page_.get());
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no exception";
  }

  // Must stay declared before key_: members are initialised in declaration order, and ftok needs a
  // folder that already exists.
  nyra::test::TempDir dir_;
  key_t key_;
  Page page_;
};

TEST_F(AddressServiceTest, ServiceKeyIsMadeFromTmp) {
  // ftok uses just the low 8 bits of its second argument, so 2023 acts as 231 here.
  EXPECT_EQ(AddressServiceKey(), ftok("/tmp", 2023));
}

TEST_F(AddressServiceTest, RoundTrip) {
  // Declared before the resolver, so it is destroyed after it and can answer for as long as the
  // resolver exists.
  const FakeAddressService service(key_);
  const SysVPhysAddrResolver resolver(key_, 2000ms);
  EXPECT_EQ(resolver.Resolve(page_.get()), nyra::platform::FakePhysicalAddress(page_.get()));
  EXPECT_EQ(resolver.Resolve(page_.get()), nyra::platform::FakePhysicalAddress(page_.get()))
      << "the queue is reused";
}

TEST_F(AddressServiceTest, AllocatedPageCarriesTheServiceAddress) {
  const FakeAddressService service(key_);
  nyra::platform::WriteFakeSysfs(dir_.path(), {2097152});
  const nyra::platform::FakeHugePageProvider provider(dir_.path());
  const SysVPhysAddrResolver resolver(key_, 2000ms);
  const std::shared_ptr<HugePage> page =
      HugePageInfo::load(provider).at(0).allocate({&provider, &resolver});
  // The address is recomputed from the page's own virtual address, so a reply meant for another
  // page would not match.
  EXPECT_EQ(page->phys, nyra::platform::FakePhysicalAddress(page->virt));
}

struct RefusedCase {
  const char* name;
  FakeAddressService::Reply reply;
  FakeAddressService::Sender sender;
  std::string message;
};

// WithParamInterface adds the parameter without bringing in a second ::testing::Test base, which
// AddressServiceTest already supplies.
class RefusedReply : public AddressServiceTest,
                     public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedReply, Throws) {
  const FakeAddressService service(key_, GetParam().reply, GetParam().sender);
  const std::string failure = Failure(SysVPhysAddrResolver(key_, 2000ms));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // Unaligned row needs it, as it names no full address.
  EXPECT_EQ(failure.rfind(GetParam().message, 0), 0u) << failure;
}

using Reply = FakeAddressService::Reply;
using Sender = FakeAddressService::Sender;
const std::string kRejected = "Rejected hugepage address reply: ";
// The text sizes lie on both sides of the accepted 16 bytes. ThisProcess sends an otherwise good
// reply, so the sender alone causes the refusal. Zero is a multiple of the page size and is still
// refused, so alignment is not the whole check.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReply,
    ::testing::Values(RefusedCase{"ShortText", Reply::kShortText, Sender::kOtherProcess,
                                  kRejected + "8 bytes of text instead of 16"},
                      RefusedCase{"LongText", Reply::kLongText, Sender::kOtherProcess,
                                  kRejected + "24 bytes of text instead of 16"},
                      RefusedCase{"ThisProcess", Reply::kPhysical, Sender::kThisProcess,
                                  kRejected + "sent by this process"},
                      RefusedCase{"Unaligned", Reply::kUnaligned, Sender::kOtherProcess,
                                  kRejected + "address 0x"},
                      RefusedCase{"Zero", Reply::kZero, Sender::kOtherProcess,
                                  kRejected + "address 0x0 is not a page address"},
                      RefusedCase{"AllOnes", Reply::kAllOnes, Sender::kOtherProcess,
                                  kRejected + "address 0xffffffffffffffff is not a page address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddressServiceTest, SilentServiceTimesOut) {
  // This test waits out the full timeout, so it uses 100 ms where tests that expect a reply allow
  // 2000 ms. The same number must appear in the message.
  const FakeAddressService service(key_, Reply::kSilent);
  EXPECT_EQ(Failure(SysVPhysAddrResolver(key_, 100ms)),
            "Failed to received message: no reply from the hugepage address service within "
            "100 ms");
}

TEST_F(AddressServiceTest, FailedRequestLeavesNoPageMapped) {
  const FakeAddressService service(key_, Reply::kZero);
  nyra::platform::WriteFakeSysfs(dir_.path(), {2097152});
  const nyra::platform::FakeHugePageProvider provider(dir_.path());
  const SysVPhysAddrResolver resolver(key_, 2000ms);
  const HugePageInfo info = HugePageInfo::load(provider).at(0);
  const auto& map = nyra::platform::FakePhysicalMap::Instance();
  // The map is shared by the whole process, so the count is compared with its value just before
  // the call and not with zero.
  const std::size_t registered = map.RegisteredCount();
  // The zero reply arrives after the page has been mapped, so allocate has to undo the mapping
  // before the exception leaves it.
  EXPECT_THROW(info.allocate({&provider, &resolver}), std::runtime_error);
  EXPECT_EQ(map.RegisteredCount(), registered);
}

// A queue that others may write to, or that belongs to another user, is not used.
class ForeignQueue : public AddressServiceTest {
 protected:
  // System V queues outlive the process that made them, so the queue is removed explicitly. If a
  // test was skipped or got no queue, the id is still -1 and msgctl merely returns an error.
  ~ForeignQueue() override { msgctl(queue_, IPC_RMID, nullptr); }
  int queue_ = -1;
};

TEST_F(ForeignQueue, OpenToOthersIsRefused) {
  // msgget does not apply the umask, so the queue really has mode 0666, as the expected text says.
  queue_ = msgget(key_, IPC_CREAT | 0666);
  ASSERT_GE(queue_, 0);
  EXPECT_EQ(Failure(SysVPhysAddrResolver(key_, 100ms)),
            "Refusing the hugepage address queue: owner uid " + std::to_string(geteuid()) +
                ", mode 0666");
}

TEST_F(ForeignQueue, OwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a queue to another user needs root";
  queue_ = msgget(key_, IPC_CREAT | 0600);
  ASSERT_GE(queue_, 0);
  msqid_ds state{};
  // IPC_SET also stores the group, mode and size limit from this structure, so it is filled with
  // the current values before the owner is changed.
  ASSERT_EQ(msgctl(queue_, IPC_STAT, &state), 0);
  state.msg_perm.uid = 54321;
  ASSERT_EQ(msgctl(queue_, IPC_SET, &state), 0);
  // The mode is the accepted 0600, which shows that a different owner is enough for a refusal.
  EXPECT_EQ(Failure(SysVPhysAddrResolver(key_, 100ms)),
            "Refusing the hugepage address queue: owner uid 54321, mode 0600");
}

TEST_F(ForeignQueue, MissingQueueIsCreatedPrivate) {
  // Nobody answers on this key, so the call is expected to time out; what matters is the queue it
  // leaves behind.
  const std::string failure = Failure(SysVPhysAddrResolver(key_, 10ms));
  EXPECT_EQ(failure.rfind("Failed to received message", 0), 0u) << failure;
  // Without IPC_CREAT this finds an existing queue but never makes one, so success proves that the
  // resolver created it. Storing the id also lets the destructor remove it.
  queue_ = msgget(key_, 0);
  ASSERT_GE(queue_, 0);
  msqid_ds state{};
  ASSERT_EQ(msgctl(queue_, IPC_STAT, &state), 0);
  // The mask drops any bits the kernel keeps beside the permissions.
  EXPECT_EQ(state.msg_perm.mode & 0777, 0600u);
  EXPECT_EQ(state.msg_perm.uid, geteuid());
}

}  // namespace
