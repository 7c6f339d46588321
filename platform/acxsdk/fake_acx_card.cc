// The stand-in ACX SDK on the fake card.
#include "platform/acxsdk/fake_acx_card.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/acxsdk/acxsdk.h"

namespace nyra::platform::acxsdk {
namespace {

// Routes the free functions and RAII objects of namespace acxsdk into one process-wide card that
// keeps memory, registers, lists and logs. Constructors register host buffers and descriptor
// tables under made-up bus addresses, and Start later turns those addresses back into host
// pointers to do the copies. A descriptor list has to be sent by a list command before a data
// command may run it. Start itself returns 0; the outcome, including this status for a command
// that matches nothing registered, is reported by the next Wait.
constexpr int kBadCommand = 3;

// Reads 8 bytes in host byte order through memcpy, because a command is a plain byte array with no
// alignment guarantee.
std::uint64_t Field64(const unsigned char* command, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, command + offset, sizeof value);
  return value;
}

}  // namespace

// Reset installs the default IP model; without it model_ would be an empty std::function, which
// throws when called.
FakeAcxCard::FakeAcxCard() { Reset(); }

FakeAcxCard& FakeAcxCard::Get() {
  static FakeAcxCard card;
  return card;
}

// Host buffers, lists, bus addresses and live counts are kept, because SDK objects that outlive a
// reset still unregister themselves in their destructors.
void FakeAcxCard::Reset() {
  model_ = [](FakeAcxCard&) { return true; };
  link_up_ = true;
  list_status_ = kCompleted;
  data_status_ = kCompleted;
  pages_.clear();
  registers_.clear();
  armed_ = false;
  ClearLogs();
}

void FakeAcxCard::ClearLogs() {
  devices_opened_.clear();
  trainings_.clear();
  dma_inits_.clear();
  descriptors_built_.clear();
  commands_.clear();
  register_writes_.clear();
  halts_ = 0;
  ip_runs_ = 0;
}

// Splits the range at 64 KiB page borders. For address 0x1FFF0 and size 0x20, the first pass puts
// 0x10 bytes at 0xFFF0 of page 1 and the second puts 0x10 bytes at the start of page 2.
void FakeAcxCard::Write(std::uint64_t address, const void* bytes, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const std::uint64_t at = address % kPageBytes;
    const std::size_t n = std::min<std::uint64_t>(size, kPageBytes - at);
    std::vector<std::uint8_t>& data = pages_[address / kPageBytes];
    // An empty vector means the page was just created by the lookup; resizing fills it with zeros,
    // so bytes around the written part read as 0.
    if (data.empty()) data.resize(kPageBytes);
    std::memcpy(data.data() + at, in, n);
    in += n;
    address += n;
    size -= n;
  }
}

void FakeAcxCard::Read(std::uint64_t address, void* bytes, std::size_t size) const {
  auto* out = static_cast<std::uint8_t*>(bytes);
  while (size > 0) {
    const std::uint64_t at = address % kPageBytes;
    const std::size_t n = std::min<std::uint64_t>(size, kPageBytes - at);
    // Uses find rather than operator[], so reading unwritten memory gives zeros without creating a
    // page.
    const auto found = pages_.find(address / kPageBytes);
    if (found == pages_.end()) {
      std::memset(out, 0, n);
    } else {
      std::memcpy(out, found->second.data() + at, n);
    }
    out += n;
    address += n;
    size -= n;
  }
}

std::vector<std::uint8_t> FakeAcxCard::Read(std::uint64_t address, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  Read(address, bytes.data(), size);
  return bytes;
}

std::uint32_t FakeAcxCard::Register(std::uint64_t offset) const {
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

void FakeAcxCard::OpenDevice(int index) {
  devices_opened_.push_back(index);
  ++live_devices_;
}

// Gives out bus addresses that are never reused. The size is rounded up to 4 KiB and one more 4
// KiB is added as a gap: 100 bytes advance next_bus_ by 0x2000, and 0 bytes still by 0x1000, so
// each buffer has its own key.
std::uint64_t FakeAcxCard::AddHostBuffer(void* host, std::size_t size) {
  const std::uint64_t bus = next_bus_;
  next_bus_ += (size + 0xFFF) / 0x1000 * 0x1000 + 0x1000;
  host_buffers_[bus] = HostBuffer{static_cast<std::uint8_t*>(host), size};
  ++live_host_buffers_;
  return bus;
}

void FakeAcxCard::RemoveHostBuffer(std::uint64_t bus) {
  host_buffers_.erase(bus);
  --live_host_buffers_;
}

void FakeAcxCard::AddList(std::uint64_t table_bus, const void* table, std::uint64_t bytes,
                          std::uint64_t device) {
  lists_[table_bus] = List{table, bytes, device};
  ++live_lists_;
}

void FakeAcxCard::RemoveList(std::uint64_t table_bus) {
  lists_.erase(table_bus);
  --live_lists_;
}

// Finds the buffer with the highest base not above `bus`, then checks that the whole range fits in
// it. A range starting in a gap or running past the buffer's end gives nullptr, as does an address
// below the first buffer.
std::uint8_t* FakeAcxCard::Host(std::uint64_t bus, std::uint64_t bytes) const {
  auto found = host_buffers_.upper_bound(bus);
  if (found == host_buffers_.begin()) return nullptr;
  --found;
  if (bus + bytes > found->first + found->second.size) return nullptr;
  return found->second.host + (bus - found->first);
}

// Only logs a copy of the command, so later changes by the caller do not alter the log. Start
// reads the command it is given, not this copy.
void FakeAcxCard::Configure(const unsigned char* command) {
  std::array<unsigned char, 56> copy;
  std::memcpy(copy.data(), command, copy.size());
  commands_.push_back(copy);
}

int FakeAcxCard::Start(const unsigned char* command) {
  // Byte offsets used here: 8 direction, 16 the list table's bus address, 24 its place on the
  // card, 32 the data list, 40 the table's size in bytes. A zero at 32 marks a list command.
  const std::uint64_t data_list = Field64(command, 32);
  if (data_list == 0) {
    const auto list = lists_.find(Field64(command, 16));
    const bool well_formed = list != lists_.end() && Field64(command, 24) == list->second.device &&
                             Field64(command, 40) == list->second.bytes && Field64(command, 8) == 0;
    pending_status_ = well_formed ? list_status_ : kBadCommand;
    // The list counts as sent only when the configured status is completion, so a test that makes
    // list commands fail also makes the data command that follows fail.
    if (well_formed && list_status_ == kCompleted) list->second.sent = true;
    return 0;
  }
  const auto list = lists_.find(data_list);
  if (list == lists_.end() || !list->second.sent) {
    pending_status_ = kBadCommand;
    return 0;
  }
  pending_status_ = data_status_;
  // Any other configured status ends the command before a byte is copied.
  if (data_status_ != kCompleted) return 0;
  const bool to_device = Field64(command, 8) == 0;
  const auto* table = static_cast<const ::acxsdk::DmaDescriptor*>(list->second.table);
  // Each descriptor is three 64-bit values, so a table of 48 bytes holds 2.
  const std::size_t count = list->second.bytes / sizeof(::acxsdk::DmaDescriptor);
  for (std::size_t i = 0; i < count; ++i) {
    const ::acxsdk::DmaDescriptor& d = table[i];
    // Only the host side of a copy is looked up and checked; the card side is sparse memory that
    // accepts any address.
    std::uint8_t* host = Host(to_device ? d.source : d.destination, d.bytes);
    if (host == nullptr) {
      // Copies made by earlier descriptors of the same list stay in place.
      pending_status_ = kBadCommand;
      return 0;
    }
    if (to_device) {
      Write(d.destination, host, d.bytes);
    } else {
      Read(d.source, host, d.bytes);
    }
  }
  return 0;
}

// Ignores which command is asked about and answers for the last one started, so a command's status
// must be read before the next start.
int FakeAcxCard::Wait(const unsigned char*) const { return pending_status_; }

void FakeAcxCard::WriteRegister(std::uint64_t offset, std::uint32_t value) {
  register_writes_.emplace_back(offset, value);
  registers_[offset] = value;
  if (offset != kControl) return;
  if (value == 0) {
    armed_ = true;
    // Arming also clears the done bit, so a poll after the coming start cannot see the previous
    // run's result.
    registers_[kStatus] &= ~std::uint32_t{1};
    return;
  }
  // A run needs a fresh 0 before each 1: writing 0, 1, 1 runs the model once.
  if (value != 1 || !armed_) return;
  armed_ = false;
  ++ip_runs_;
  // The run is counted before the model is called, so one that returns false still shows in
  // ip_runs_ while the done bit stays 0.
  if (model_(*this)) registers_[kStatus] |= 1;
}

}  // namespace nyra::platform::acxsdk

namespace acxsdk {

using nyra::platform::acxsdk::FakeAcxCard;

// Configure copies exactly 56 bytes from a command, so the two sizes must agree.
static_assert(sizeof(DmaCommand_t) == 56);

// The handle is a non-null tag, 0x1000 plus the index, and points to no object; it must not be
// dereferenced.
PCIDevice::PCIDevice(std::uint16_t index)
    : handle_(reinterpret_cast<BwpciDevice*>(static_cast<std::uintptr_t>(0x1000 + index))) {
  FakeAcxCard::Get().OpenDevice(index);
}

PCIDevice::~PCIDevice() { FakeAcxCard::Get().CloseDevice(); }

// The register space number is ignored, so all of them share one register map. Values go to
// consecutive 4-byte offsets in order: two values at 0x38 reach 0x38, then 0x3C.
bool PCIDevice::write_uint32(std::uint32_t, std::uint64_t offset, const std::uint32_t* values,
                             std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    FakeAcxCard::Get().WriteRegister(offset + 4 * i, values[i]);
  }
  return true;
}

bool PCIDevice::read_uint32(std::uint32_t, std::uint64_t offset, std::uint32_t* values,
                            std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = FakeAcxCard::Get().Register(offset + 4 * i);
  return true;
}

bool pci_link_is_up(BwpciDevice*) { return FakeAcxCard::Get().LinkUp(); }

bool ddr4_run_training(BwpciDevice*, int controller, bool verbose, bool full) {
  FakeAcxCard::Get().Train({true, controller, verbose, full});
  return true;
}

bool gddr6_run_training(BwpciDevice*, int controller, bool verbose) {
  FakeAcxCard::Get().Train({false, controller, verbose, false});
  return true;
}

bool dma_init(BwpciDevice*, int engines, PartName part, PCIeCoreNum core) {
  FakeAcxCard::Get().InitDma({engines, static_cast<int>(part), static_cast<int>(core)});
  return true;
}

// A size of 0 still allocates one byte but is registered as 0 bytes long. The memory starts
// zeroed.
DMAHostBuffer::DMAHostBuffer(PCIDevice&, std::size_t size)
    : host_(new std::uint8_t[size == 0 ? 1 : size]()), size_(size) {
  bus_ = FakeAcxCard::Get().AddHostBuffer(host_, size);
}

DMAHostBuffer::~DMAHostBuffer() {
  FakeAcxCard::Get().RemoveHostBuffer(bus_);
  delete[] static_cast<std::uint8_t*>(host_);
}

DMADescriptorList::DMADescriptorList(PCIDevice& device, std::size_t count,
                                     std::uint64_t device_address)
    : device_(&device),
      count_(count),
      table_(new DmaDescriptor[count == 0 ? 1 : count]()),
      table_bus_(0),
      table_bytes_(count * sizeof(DmaDescriptor)),
      reserved_{},
      device_address_(device_address) {
  // A command is filled from these offsets of the list object, so moving a member must stop the
  // build.
  static_assert(offsetof(DMADescriptorList, table_bus_) == 0x18);
  static_assert(offsetof(DMADescriptorList, table_bytes_) == 0x20);
  static_assert(offsetof(DMADescriptorList, device_address_) == 0x38);
  // The table is registered twice: as a host buffer, which yields its bus address, and as a list
  // under that address. A live list therefore also counts as a live host buffer.
  table_bus_ = FakeAcxCard::Get().AddHostBuffer(table_, table_bytes_);
  FakeAcxCard::Get().AddList(table_bus_, table_, table_bytes_, device_address_);
}

// Both registrations go before the memory is freed, since the card holds raw pointers to the
// table.
DMADescriptorList::~DMADescriptorList() {
  FakeAcxCard::Get().RemoveList(table_bus_);
  FakeAcxCard::Get().RemoveHostBuffer(table_bus_);
  delete[] table_;
}

bool dma_build_data_descriptor(DmaDescriptor& descriptor, std::size_t bytes, std::uint64_t source,
                               std::uint64_t destination) {
  descriptor = DmaDescriptor{bytes, source, destination};
  FakeAcxCard::Get().BuildDescriptor({bytes, source, destination});
  return true;
}

int dma_config(BwpciDevice*, DmaCommand_t* command) {
  FakeAcxCard::Get().Configure(command->bytes);
  return 0;
}

int dma_start(BwpciDevice*, DmaCommand_t* command) {
  return FakeAcxCard::Get().Start(command->bytes);
}

int dma_wait(BwpciDevice*, DmaCommand_t* command, int) {
  return FakeAcxCard::Get().Wait(command->bytes);
}

int dma_halt(BwpciDevice*, DmaCommand_t*) {
  FakeAcxCard::Get().Halt();
  return 0;
}

}  // namespace acxsdk
