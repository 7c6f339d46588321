// The fake first-generation board: driver requests, registers, DDR, DMA engine, IP and
// management controller.
#include "platform/orvik_board/fake_orvik_board.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/hugepages/fake_physical_map.h"

namespace nyra::platform::orvik_board {
namespace {

// Simulates the board behind a set of file calls (open, mmap, ioctl and so on) that act on the
// board's own table of files and log events as they go. Ioctl splits requests in two: image 0
// reaches the registers, images 1 and 2 move data between their mapped window and one DDR each. A
// register write can set off work that is finished before the call returns, namely a DMA
// descriptor chain or an IP run, which may in turn bring the management controller's answer. Tests
// steer it with injected failures, switches and an IP model, and Reset brings these back to their
// defaults.
constexpr unsigned long kReadRegister = 0xF001;
constexpr unsigned long kWriteRegister = 0xF002;
constexpr unsigned long kReadMemory = 0xF003;
constexpr unsigned long kWriteMemory = 0xF004;

// The request records as the driver defines them (host byte order).
struct RegisterRecord {
  // The request number is repeated inside the record and has to match the one given to Ioctl. For
  // a read, value is filled in by the board.
  std::uint32_t number;
  std::uint32_t value;
  std::uint64_t address;
};
static_assert(sizeof(RegisterRecord) == 16);
// The address is an offset into the DDR of the image, not a card address. The data itself travels
// through the file's window, so the record carries only its length.
struct MemoryRecord {
  std::uint32_t number;
  std::uint32_t length;
  std::uint32_t image;
  std::uint32_t zero;
  std::uint64_t address;
};
static_assert(sizeof(MemoryRecord) == 24);

constexpr std::uint64_t kDdrPage = 0x10000;

// Board registers.
constexpr std::uint32_t kDmaControl = 0xB0000;
// Four channels start at 0xB0000, 0xB0014, 0xB0028 and 0xB003C. In each block the control word
// comes first, then the low and the high half of the first descriptor's address.
constexpr std::uint32_t kDmaChannelStride = 20;
// One bit per channel, set when a chain completes and cleared by writing a 1 to it.
constexpr std::uint32_t kDmaStatus = 0xB00A0;
constexpr std::uint32_t kIpStart = 0x19000;
constexpr std::uint32_t kIpStatus = 0x19008;
constexpr std::uint32_t kIpDone = 0x1FFFF;
constexpr std::uint32_t kMailbox = 0x10020;
constexpr std::uint32_t kMailboxRequest = 0xAB00000A;
constexpr std::uint32_t kMailboxReady = 0xDD000000;
constexpr std::uint32_t kMailboxFailed = 0xEE000000;

// A descriptor as the DMA engine reads it.
constexpr std::size_t kDescriptorBytes = 64;
constexpr std::uint8_t kNextValid = 0x20;
constexpr std::uint8_t kLastDescriptor = 0x01;
// Bounds the walk at 4194304 descriptors, so that a chain linked back to itself ends in a fault
// and not in an endless loop.
constexpr std::size_t kMaxChainLength = std::size_t{1} << 22;

std::uint64_t LittleEndian(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  // Goes from the last byte to the first: 00 00 10 with width 3 builds 0x10, 0x1000 and then
  // 0x100000. A width above 8 would shift the upper bytes out.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

const char* const kDeviceFiles[] = {"/dev/orvik_pcie_0", "/dev/orvik_pcie_1", "/dev/orvik_pcie_2"};

std::filesystem::path MakeSysfsDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "nyra-fake-orvik-hugepages-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer, and the
  // pattern is the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

const std::vector<std::uint64_t> kDefaultHugePageSizes = {std::uint64_t{2} << 20,
                                                          std::uint64_t{1} << 30};

}  // namespace

// Reads page by page, giving zeros for pages that were never written. It does no range check of
// its own: ReadCard and StartChannel go through Locate first, and MemoryRequest compares with
// kDdrBytes.
void FakeOrvikBoard::Ddr::Read(std::uint64_t offset, void* data, std::uint64_t size) const {
  auto* out = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const std::uint64_t page = offset / kDdrPage;
    const std::uint64_t in_page = offset % kDdrPage;
    // Stops at the page end, so 0x20 bytes at 0xFFF0 take 0x10 from page 0 and 0x10 from page 1.
    const std::uint64_t n = std::min(size, kDdrPage - in_page);
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
      std::memset(out, 0, n);
    } else {
      std::memcpy(out, it->second.get() + in_page, n);
    }
    out += n;
    offset += n;
    size -= n;
  }
}

void FakeOrvikBoard::Ddr::Write(std::uint64_t offset, const void* data, std::uint64_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const std::uint64_t page = offset / kDdrPage;
    const std::uint64_t in_page = offset % kDdrPage;
    const std::uint64_t n = std::min(size, kDdrPage - in_page);
    auto& bytes = pages_[page];
    // make_unique zeroes the array, so the part of a new page that this write does not cover reads
    // as 0.
    if (!bytes) bytes = std::make_unique<std::uint8_t[]>(kDdrPage);
    std::memcpy(bytes.get() + in_page, in, n);
    in += n;
    offset += n;
    size -= n;
  }
}

FakeOrvikBoard& FakeOrvikBoard::Instance() {
  static FakeOrvikBoard board;
  return board;
}

// The folder has to exist before the provider is given its path and before SetHugePageSizes lists
// it.
FakeOrvikBoard::FakeOrvikBoard() : sysfs_dir_(MakeSysfsDir()), provider_(sysfs_dir_) {
  SetHugePageSizes(kDefaultHugePageSizes);
}

FakeOrvikBoard::~FakeOrvikBoard() {
  for (auto& [fd, file] : files_) {
    // Files that were never closed still own their windows.
    if (file.window != nullptr) munmap(file.window, kWindowBytes);
  }
  std::error_code ignored;
  // Takes the error code so that a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(sysfs_dir_, ignored);
}

// Open files and their windows stay usable, and next_fd_ goes on counting; what is reset is the
// board's contents, its logs and the injected behaviour.
void FakeOrvikBoard::Reset() {
  registers_.clear();
  ddr_[0].Clear();
  ddr_[1].Clear();
  model_ = nullptr;
  ip_model_error_.clear();
  ip_runs_ = 0;
  open_failures_.clear();
  mmap_failure_ = 0;
  request_failures_.clear();
  request_counts_.clear();
  dma_completes_ = true;
  ip_finishes_ = true;
  bmc_armed_ = false;
  bmc_runs_ = 1;
  bmc_seen_ = 0;
  bmc_requests_ = 0;
  bmc_fails_ = false;
  bmc_records_.clear();
  record_registers_ = false;
  events_.clear();
  chain_runs_.clear();
  SetHugePageSizes(kDefaultHugePageSizes);
}

void FakeOrvikBoard::SetIpModel(IpModel model) { model_ = std::move(model); }

std::uint32_t FakeOrvikBoard::Register(std::uint32_t address) const {
  const auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

// Joins two neighbouring registers with the low half first: 2 at address and 1 at address + 4 give
// 0x100000002.
std::uint64_t FakeOrvikBoard::Register64(std::uint32_t address) const {
  return std::uint64_t{Register(address + 4)} << 32 | Register(address);
}

// Stores the value and nothing more. Unlike WriteRegister, it starts no DMA channel or IP run and
// clears no status bits.
void FakeOrvikBoard::SetRegister(std::uint32_t address, std::uint32_t value) {
  registers_[address] = value;
}

// Finds the DDR that holds the whole range and gives the offset inside it. A range that runs past
// the end of its DDR gives null, and the offset is then left unwritten.
FakeOrvikBoard::Ddr* FakeOrvikBoard::Locate(std::uint64_t card_address, std::uint64_t size,
                                            std::uint64_t* offset) {
  for (int d = 0; d < 2; ++d) {
    const std::uint64_t base = d == 0 ? kDdr0Base : kDdr1Base;
    // The address is tested against base first, since the unsigned subtraction would wrap below
    // it. Comparing size with what is left also avoids an overflowing sum.
    if (card_address < base || card_address - base > kDdrBytes ||
        size > kDdrBytes - (card_address - base)) {
      continue;
    }
    *offset = card_address - base;
    return &ddr_[d];
  }
  return nullptr;
}

const FakeOrvikBoard::Ddr* FakeOrvikBoard::Locate(std::uint64_t card_address, std::uint64_t size,
                                                  std::uint64_t* offset) const {
  return const_cast<FakeOrvikBoard*>(this)->Locate(card_address, size, offset);
}

void FakeOrvikBoard::ReadCard(std::uint64_t card_address, void* data, std::uint64_t size) const {
  std::uint64_t offset = 0;
  const Ddr* ddr = Locate(card_address, size, &offset);
  if (ddr == nullptr) throw std::out_of_range("card address outside DDR 0 and DDR 1");
  ddr->Read(offset, data, size);
}

std::vector<std::uint8_t> FakeOrvikBoard::ReadCard(std::uint64_t card_address,
                                                   std::uint64_t size) const {
  std::vector<std::uint8_t> bytes(size);
  ReadCard(card_address, bytes.data(), size);
  return bytes;
}

void FakeOrvikBoard::WriteCard(std::uint64_t card_address, const void* data, std::uint64_t size) {
  std::uint64_t offset = 0;
  Ddr* ddr = Locate(card_address, size, &offset);
  if (ddr == nullptr) throw std::out_of_range("card address outside DDR 0 and DDR 1");
  ddr->Write(offset, data, size);
}

// Stays in force for every later open of this image until Reset. It comes into play only for a
// known device path.
void FakeOrvikBoard::FailOpen(int image, int error) { open_failures_[image] = error; }
// An error of 0 switches the failure off.
void FakeOrvikBoard::FailMmap(int error) { mmap_failure_ = error; }

// Counting starts at this call: with nth 2, the next request of this number passes, the second
// fails and the third passes again. An nth of 0 never strikes, as the count is raised before it is
// compared.
void FakeOrvikBoard::FailRequest(unsigned long number, int nth, int result, int error) {
  request_failures_[number] = Failure{nth, result, error};
  request_counts_[number] = 0;
}

void FakeOrvikBoard::SetDmaCompletes(bool completes) { dma_completes_ = completes; }
void FakeOrvikBoard::SetIpFinishes(bool finishes) { ip_finishes_ = finishes; }

// The answer comes with the IP run numbered runs after the mailbox request. The records are
// written to DDR 0 whether or not fails is set; that flag changes only the mailbox value.
void FakeOrvikBoard::SetBmc(int runs, std::vector<std::uint8_t> records, bool fails) {
  bmc_runs_ = runs;
  bmc_records_ = std::move(records);
  bmc_fails_ = fails;
}

void FakeOrvikBoard::RecordRegisters(bool on) { record_registers_ = on; }

void FakeOrvikBoard::SetHugePageSizes(const std::vector<std::uint64_t>& sizes) {
  for (const auto& entry : std::filesystem::directory_iterator(sysfs_dir_)) {
    // The old entries go first, so the folder lists exactly the sizes given; an empty list leaves
    // it empty.
    std::filesystem::remove_all(entry.path());
  }
  for (const std::uint64_t size : sizes) {
    std::filesystem::create_directory(sysfs_dir_ /
                                      ("hugepages-" + std::to_string(size >> 10) + "kB"));
  }
}

// The result points at members of the board, so it is usable only as long as the board exists.
HugePageBackend FakeOrvikBoard::HostPages() const {
  return HugePageBackend{&provider_, &resolver_};
}

int FakeOrvikBoard::Fail(int error) {
  errno = error;
  return -1;
}

int FakeOrvikBoard::Open(const char* path, int flags) {
  int image = -1;
  for (int i = 0; i < 3; ++i) {
    // Image numbers follow the order of kDeviceFiles. A null or unknown path leaves -1 and ends in
    // ENOENT.
    if (path != nullptr && std::strcmp(path, kDeviceFiles[i]) == 0) image = i;
  }
  Event event{.kind = Event::Kind::kOpen, .image = image, .flags = flags};
  int result = 0;
  if (image < 0) {
    result = Fail(ENOENT);
  } else if (const auto failure = open_failures_.find(image); failure != open_failures_.end()) {
    result = Fail(failure->second);
  } else if (flags != O_RDWR) {
    result = Fail(EACCES);
  } else {
    // The number is a key into files_ and no kernel descriptor, so it works only with the board's
    // own calls. Numbers are not given out twice, so a closed one stays invalid.
    result = next_fd_++;
    files_[result] = File{image};
  }
  event.result = result;
  events_.push_back(event);
  return result;
}

void* FakeOrvikBoard::Mmap(std::size_t length, int protection, int flags, int fd, off_t offset) {
  const auto file = files_.find(fd);
  const int image = file == files_.end() ? -1 : file->second.image;
  // Logged before the checks, so refused calls show up too; refuse then marks this last entry with
  // -1.
  events_.push_back(Event{.kind = Event::Kind::kMmap,
                          .image = image,
                          .flags = flags,
                          .protection = protection,
                          .size = length,
                          .address = static_cast<std::uint64_t>(offset)});
  const auto refuse = [this](int error) {
    Fail(error);
    events_.back().result = -1;
    return MAP_FAILED;
  };
  if (file == files_.end()) return refuse(EBADF);
  if (mmap_failure_ != 0) return refuse(mmap_failure_);
  // Image 0 has registers only and no window. The others take one window per file, and it must be
  // the full size, at offset 0, readable, writable and shared.
  if (image == 0 || file->second.window != nullptr || length != kWindowBytes || offset != 0 ||
      protection != (PROT_READ | PROT_WRITE) || flags != MAP_SHARED) {
    return refuse(EINVAL);
  }
  // Plain memory is enough behind the window, because DDR and window exchange bytes only when
  // MemoryRequest copies them.
  void* window =
      mmap(nullptr, kWindowBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (window == MAP_FAILED) return refuse(ENOMEM);
  file->second.window = window;
  return window;
}

int FakeOrvikBoard::Munmap(void* address, std::size_t length) {
  Event event{.kind = Event::Kind::kMunmap, .size = length};
  for (auto& [fd, file] : files_) {
    // The null test matters: a file without a window holds null and would otherwise match a null
    // address.
    if (file.window != address || address == nullptr) continue;
    event.image = file.image;
    events_.push_back(event);
    // Only the whole window can be unmapped. With another length it stays mapped and the call
    // fails.
    if (length != kWindowBytes) {
      events_.back().result = -1;
      return Fail(EINVAL);
    }
    munmap(file.window, kWindowBytes);
    file.window = nullptr;
    return 0;
  }
  event.result = -1;
  events_.push_back(event);
  return Fail(EINVAL);
}

// Has nothing to flush, since memory requests copy their data at once; it logs the call and checks
// the descriptor.
int FakeOrvikBoard::Fsync(int fd) {
  const auto file = files_.find(fd);
  events_.push_back(
      Event{.kind = Event::Kind::kFsync, .image = file == files_.end() ? -1 : file->second.image});
  if (file == files_.end()) return events_.back().result = Fail(EBADF);
  return 0;
}

int FakeOrvikBoard::Close(int fd) {
  const auto file = files_.find(fd);
  events_.push_back(
      Event{.kind = Event::Kind::kClose, .image = file == files_.end() ? -1 : file->second.image});
  if (file == files_.end()) return events_.back().result = Fail(EBADF);
  // Closing a file leaves its mapping, as the kernel does; the window goes with the file here.
  if (file->second.window != nullptr) munmap(file->second.window, kWindowBytes);
  files_.erase(file);
  return 0;
}

bool FakeOrvikBoard::TakeFailure(unsigned long number, int* result) {
  const auto failure = request_failures_.find(number);
  if (failure == request_failures_.end()) return false;
  // Counts only requests for which a failure was set. Going past nth never matches again, so each
  // setting strikes once.
  if (++request_counts_[number] != failure->second.nth) return false;
  *result = failure->second.result;
  errno = failure->second.error;
  return true;
}

int FakeOrvikBoard::Ioctl(int fd, unsigned long request, void* argument) {
  const auto file = files_.find(fd);
  // These early refusals, like the unknown request number below, leave no event in the log.
  if (file == files_.end()) return Fail(EBADF);
  if (argument == nullptr) return Fail(EFAULT);
  if (request == kReadRegister || request == kWriteRegister) {
    return RegisterRequest(file->second, request, argument);
  }
  if (request == kReadMemory || request == kWriteMemory) {
    return MemoryRequest(file->second, request, argument);
  }
  return Fail(ENOTTY);
}

int FakeOrvikBoard::RegisterRequest(const File& file, unsigned long request, void* argument) {
  RegisterRecord record;
  std::memcpy(&record, argument, sizeof record);
  Event event{.kind = Event::Kind::kRequest,
              .image = file.image,
              .number = request,
              .value = record.value,
              .address = record.address};
  // Each outcome leaves through here with its result. Register events are kept only while
  // recording is on, unlike memory requests, which are logged each time.
  const auto finish = [&](int result) {
    event.result = result;
    if (record_registers_) events_.push_back(event);
    return result;
  };
  int injected = 0;
  // Comes before the checks, so an injected result is given even for a request that would have
  // been refused.
  if (TakeFailure(request, &injected)) return finish(injected);
  // Registers belong to image 0, and their addresses must be multiples of 4 that fit in 32 bits.
  if (file.image != 0 || record.number != request || record.address % 4 != 0 ||
      record.address > 0xFFFFFFFFu) {
    return finish(Fail(EINVAL));
  }
  const auto address = static_cast<std::uint32_t>(record.address);
  if (request == kReadRegister) {
    record.value = Register(address);
    event.value = record.value;
    // Hands the value back through the caller's own record.
    std::memcpy(argument, &record, sizeof record);
    return finish(0);
  }
  // Logged before it takes effect, so that events caused by the write, such as those of an IP
  // model it runs, come after it.
  finish(0);
  WriteRegister(address, record.value);
  return 0;
}

int FakeOrvikBoard::MemoryRequest(const File& file, unsigned long request, void* argument) {
  MemoryRecord record;
  std::memcpy(&record, argument, sizeof record);
  Event event{.kind = Event::Kind::kRequest,
              .image = file.image,
              .number = request,
              .length = record.length,
              .address = record.address};
  const auto finish = [&](int result) {
    event.result = result;
    events_.push_back(event);
    return result;
  };
  int injected = 0;
  if (TakeFailure(request, &injected)) return finish(injected);
  // The record must name the same image as the file it is sent through, and its length must lie
  // between 1 and the window size.
  if (file.image == 0 || record.number != request || record.image != std::uint32_t(file.image) ||
      record.zero != 0 || record.length == 0 || record.length > kWindowBytes ||
      record.address % 4 != 0) {
    return finish(Fail(EINVAL));
  }
  if (file.window == nullptr) return finish(Fail(EFAULT));
  // With kDdrBytes - 8 as the address, 8 bytes are left and a length of 16 is refused. The first
  // test keeps the subtraction from wrapping.
  if (record.address > kDdrBytes || record.length > kDdrBytes - record.address) {
    return finish(Fail(EFAULT));
  }
  // Image 1 works on DDR 0 and image 2 on DDR 1.
  Ddr& ddr = ddr_[file.image - 1];
  if (request == kReadMemory) {
    ddr.Read(record.address, file.window, record.length);
  } else {
    ddr.Write(record.address, file.window, record.length);
  }
  return finish(0);
}

void FakeOrvikBoard::WriteRegister(std::uint32_t address, std::uint32_t value) {
  if (address == kDmaStatus) {
    // Ones clear and zeros keep: with 0b101 set, writing 0b001 leaves 0b100, so finishing one
    // channel does not lose another's bit.
    registers_[address] = Register(address) & ~value;
    return;
  }
  registers_[address] = value;
  // For 0xB0028 the distance is 40, a multiple of 20, so channel 2 starts. 0xB002C gives a
  // remainder of 4 and is merely stored, as it holds part of the descriptor address.
  if (address >= kDmaControl && address < kDmaControl + 4 * kDmaChannelStride &&
      (address - kDmaControl) % kDmaChannelStride == 0 && (value == 1 || value == 3)) {
    StartChannel(static_cast<int>((address - kDmaControl) / kDmaChannelStride), value);
    return;
  }
  if (address == kIpStart && value == 0) {
    RunIp();
    return;
  }
  if (address == kMailbox && value == kMailboxRequest) {
    // Each request starts the count of IP runs afresh, even when an earlier one is still waiting.
    bmc_armed_ = true;
    bmc_seen_ = 0;
    ++bmc_requests_;
  }
}

// Walks the descriptor chain in card memory and copies each block at once. A fault stops the walk,
// but blocks copied before it stay copied and counted in run.bytes.
void FakeOrvikBoard::StartChannel(int channel, std::uint32_t control) {
  const std::uint32_t base = kDmaControl + kDmaChannelStride * static_cast<std::uint32_t>(channel);
  ChainRun run;
  run.channel = channel;
  run.control = control;
  // The driver has to program both address halves before it writes the control word, as they are
  // read here. For channel 2 these are 0xB002C (low) and 0xB0030 (high).
  std::uint64_t descriptor = std::uint64_t{Register(base + 8)} << 32 | Register(base + 4);
  while (run.fault.empty()) {
    if (run.descriptors.size() == kMaxChainLength) {
      run.fault = "chain does not end";
      break;
    }
    // Noted before it is looked up, so the address of a faulty descriptor is the last in the list.
    run.descriptors.push_back(descriptor);
    std::uint8_t bytes[kDescriptorBytes];
    std::uint64_t offset = 0;
    Ddr* table = Locate(descriptor, kDescriptorBytes, &offset);
    if (table == nullptr) {
      run.fault = "descriptor outside card memory";
      break;
    }
    table->Read(offset, bytes, kDescriptorBytes);
    const std::uint64_t card = LittleEndian(bytes + 0x00, 8);
    const std::uint64_t phys = LittleEndian(bytes + 0x0C, 8);
    std::uint64_t length = LittleEndian(bytes + 0x18, 3);
    // Three bytes reach only 0xFFFFFF, so a length of 0 stands for the full 16 MiB.
    if (length == 0) length = 0x1000000;
    const std::uint8_t flags = bytes[0x1B];
    // Null unless one registered range holds the whole block, so a block spanning two separately
    // registered pages is a fault even when they lie side by side.
    void* host = FakePhysicalMap::Instance().HostAddress(phys, length);
    Ddr* ddr = Locate(card, length, &offset);
    if (host == nullptr) {
      run.fault = "host address not in pinned memory";
    } else if (ddr == nullptr) {
      run.fault = "card address outside card memory";
    } else if (control == 1) {
      ddr->Write(offset, host, length);
      run.bytes += length;
    } else {
      ddr->Read(offset, host, length);
      run.bytes += length;
    }
    // The last flag is looked at before the link flag, so a descriptor with both ends the chain.
    if (!run.fault.empty() || (flags & kLastDescriptor) != 0) break;
    if ((flags & kNextValid) == 0) {
      run.fault = "descriptor neither last nor linked";
      break;
    }
    descriptor = LittleEndian(bytes + 0x20, 8);
  }
  // With completion switched off the data has still moved; only the status bit stays away, which
  // lets a test see how its caller waits.
  run.completed = run.fault.empty() && dma_completes_;
  if (run.completed) registers_[kDmaStatus] = Register(kDmaStatus) | (1u << channel);
  chain_runs_.push_back(std::move(run));
}

void FakeOrvikBoard::RunIp() {
  // Cleared first, so that the done value of the previous run cannot be seen while the model
  // works.
  registers_[kIpStatus] = 0;
  ++ip_runs_;
  bool finished = ip_finishes_;
  // Without a model the run does nothing and finishes at once, unless finishing is switched off.
  if (model_) {
    try {
      model_(*this);
    } catch (const std::exception& error) {
      // The message is kept for the test, and the run stays unfinished, as an exception would
      // otherwise leave through the register write.
      ip_model_error_ = error.what();
      finished = false;
    }
  }
  if (finished) registers_[kIpStatus] = kIpDone;
  // With bmc_runs_ at 3, the first two runs after the request return here and the third goes on. A
  // run counts even if it did not finish.
  if (!bmc_armed_ || ++bmc_seen_ < bmc_runs_) return;
  bmc_armed_ = false;
  // The records are in place before the mailbox changes, so a reader that sees the new value finds
  // them at the start of DDR 0.
  ddr_[0].Write(0, bmc_records_.data(), bmc_records_.size());
  registers_[kMailbox] = bmc_fails_ ? kMailboxFailed : kMailboxReady;
}

}  // namespace nyra::platform::orvik_board
