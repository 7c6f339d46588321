// The flat PCIe functions and the connection classes against the fake board: device files,
// argument checks and their lines, chunking through the window, flush order and failures.
#include "ip-api-orvik/orvik-pcie/pcielib.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip-api-orvik/orvik-pcie/pcie_connection.h"
#include "orvik1_board_fixture.h"

namespace nyra::axo::orvik1_test {
namespace {

// Runs the flat PCIe functions, and the throwing connection classes, against a fake board and then
// reads the board's event record to see which driver calls were made and in what order. An open
// call yields a handle for image 0, the registers, or for image 1 or 2, the two DDR memories, and
// the other calls check that the handle is of the right kind. The fixture resets the board around
// each test, so injected failures do not carry over. Tests that index events from zero after
// opening clear the record first. The window is 4 MiB, both the mapped length and the largest
// single transfer.
constexpr std::uint32_t kWindow = 0x400000;

class Pcielib : public OrvikBoardTest {};

// The term i * 7 repeats every 256 bytes and would make all pages alike; adding i / 4096 sets
// neighbouring pages apart. Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256. The
// pattern repeats after 1 MiB, so the placement of larger chunks is checked through the recorded
// addresses.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return bytes;
}

struct BadImageCase {
  const char* name;
  int image;
};

class OpenMemWithBadImage : public Pcielib, public ::testing::WithParamInterface<BadImageCase> {};

// Memory images are numbered 1 and 2, and 0 belongs to the registers. The number is checked before
// any device file is touched, which the empty event record confirms.
TEST_P(OpenMemWithBadImage, PrintsTheNumberAndReturnsNull) {
  PcieImage* handle = nullptr;
  const std::string out =
      CapturedStdout([&] { handle = pcie_Open_Mem_Connection(GetParam().image); });
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(out, "Open memry image with invalid image number [" + std::to_string(GetParam().image) +
                     "]\n");
  EXPECT_TRUE(TheBoard().Events().empty()) << "no file is opened";
}

INSTANTIATE_TEST_SUITE_P(Images, OpenMemWithBadImage,
                         ::testing::Values(BadImageCase{"Zero", 0}, BadImageCase{"Three", 3},
                                           BadImageCase{"MinusOne", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pcielib, OpensTheDeviceFilesAndMapsTheWindow) {
  PcieImage* reg = pcie_Open_Reg_Connection();
  PcieImage* ddr0 = pcie_Open_Mem_Connection(1);
  PcieImage* ddr1 = pcie_Open_Mem_Connection(2);
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(ddr0, nullptr);
  ASSERT_NE(ddr1, nullptr);
  EXPECT_EQ(reg->image, 0);
  EXPECT_EQ(reg->window, nullptr);
  EXPECT_EQ(reg->window_length, 0u);
  EXPECT_EQ(ddr0->image, 1);
  EXPECT_EQ(ddr1->image, 2);
  EXPECT_NE(ddr0->window, nullptr);
  EXPECT_EQ(ddr1->window_length, kWindow);

  const std::vector<Event>& events = TheBoard().Events();
  // Three opens and two mappings make five events. The register image adds no mmap, so the first
  // memory open is event 1 and its mapping event 2.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Event::Kind::kOpen);
  EXPECT_EQ(events[0].image, 0);
  EXPECT_EQ(events[0].flags, O_RDWR);
  EXPECT_EQ(events[1].image, 1);
  EXPECT_EQ(events[2].kind, Event::Kind::kMmap);
  EXPECT_EQ(events[2].size, kWindow);
  EXPECT_EQ(events[2].protection, PROT_READ | PROT_WRITE);
  EXPECT_EQ(events[2].flags, MAP_SHARED);
  EXPECT_EQ(events[2].address, 0u) << "offset 0";
  EXPECT_EQ(events[3].image, 2);

  // Open files are counted as a difference, so the test does not depend on how many the board
  // reports beforehand.
  const std::size_t open_before = TheBoard().OpenFiles();
  EXPECT_EQ(pcie_Close_Connection(ddr1), 0);
  EXPECT_EQ(pcie_Close_Connection(ddr0), 0);
  EXPECT_EQ(pcie_Close_Connection(reg), 0);
  EXPECT_EQ(TheBoard().OpenFiles(), open_before - 3);
  // Event 5 is the first one after the five from opening, so closing a memory handle starts by
  // unmapping its window.
  EXPECT_EQ(TheBoard().Events()[5].kind, Event::Kind::kMunmap);
}

// The bracketed numbers are errno values: 13 for EACCES, 2 for ENOENT and 12 for ENOMEM. A memory
// image that fails to open prints the same text as the register image.
TEST_F(Pcielib, FailedOpensLeaveNothingBehind) {
  const std::size_t open_before = TheBoard().OpenFiles();
  TheBoard().FailOpen(0, EACCES);
  TheBoard().FailOpen(2, ENOENT);
  EXPECT_EQ(CapturedStdout([] { EXPECT_EQ(pcie_Open_Reg_Connection(), nullptr); }),
            "Open register image failed w/err [13]\n");
  EXPECT_EQ(CapturedStdout([] { EXPECT_EQ(pcie_Open_Mem_Connection(2), nullptr); }),
            "Open register image failed w/err [2]\n");
  // Image 1 has no open failure set, so its file does get opened before mmap fails. The final
  // count shows that this file is closed again.
  TheBoard().FailMmap(ENOMEM);
  EXPECT_EQ(CapturedStdout([] { EXPECT_EQ(pcie_Open_Mem_Connection(1), nullptr); }),
            "failed to map image/DMA w/err [12]\n");
  EXPECT_EQ(TheBoard().OpenFiles(), open_before);
}

// A handle of the wrong kind, or none, for each operation.
TEST_F(Pcielib, RejectsHandlesOfTheWrongKind) {
  PcieImage* reg = pcie_Open_Reg_Connection();
  PcieImage* mem = pcie_Open_Mem_Connection(1);
  std::uint32_t value = 0;
  std::uint8_t byte[4] = {};
  std::uint32_t length = 4;
  // Drops the events from opening, so that an empty record at the end proves no refused call
  // reached the driver.
  TheBoard().ClearEvents();
  const struct {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"read register on memory", [&] { return pcie_ReadRegister(mem, 0, &value); }},
      {"write register on memory", [&] { return pcie_WriteRegister(mem, 0, 1); }},
      {"read register on null", [&] { return pcie_ReadRegister(nullptr, 0, &value); }},
      {"read memory on register", [&] { return pcie_ReadMemory(reg, 0, byte, &length); }},
      {"write memory on register", [&] { return pcie_WriteMemory(reg, 0, byte, &length); }},
      {"write memory on null", [&] { return pcie_WriteMemory(nullptr, 0, byte, &length); }},
      {"close null", [&] { return pcie_Close_Connection(nullptr); }},
  };
  // A null handle and one of the wrong kind are treated alike: the same line is printed and 1 is
  // returned.
  for (const auto& c : cases) {
    int result = 0;
    EXPECT_EQ(CapturedStdout([&] { result = c.call(); }), "Invalid Image pointer\n") << c.what;
    EXPECT_EQ(result, 1) << c.what;
  }
  // The length is an in-out argument, and a refused call must leave it alone.
  EXPECT_EQ(length, 4u);
  EXPECT_TRUE(TheBoard().Events().empty());
  pcie_Close_Connection(mem);
  pcie_Close_Connection(reg);
}

TEST_F(Pcielib, ChecksArguments) {
  PcieImage* reg = pcie_Open_Reg_Connection();
  PcieImage* mem = pcie_Open_Mem_Connection(1);
  std::uint32_t value = 77;
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  std::uint32_t zero = 0;
  std::uint32_t three = 3;
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_ReadRegister(reg, 0x10000, nullptr), 1); }),
            "Invalid value pointer\n");
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_ReadRegister(reg, 0x10002, &value), 1); }),
            "Invalid address, should be 4 byte aligned\n");
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_WriteRegister(reg, 0x10002, 1), 1); }),
            "Invalid address, should be 4 byte aligned\n");
  // Both the address 2 and the length 3 are uneven, but the complaint is about the address; the
  // length is not held to 4 bytes.
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_ReadMemory(mem, 2, bytes, &three), 1); }),
            "Remote address not aligned to 4 bytes\n");
  // A zero length is reported in the same way as a null buffer.
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_WriteMemory(mem, 0, bytes, &zero), 1); }),
            "Invalid buffer\n");
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_ReadMemory(mem, 0, nullptr, &three), 1); }),
            "Invalid buffer\n");
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(three, 3u);

  // A length that is not a multiple of 4 is fine at an aligned address.
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_WriteMemory(mem, 8, bytes, &three), 0); }), "");
  // Reads one byte more than was written. The fourth byte is 0 and not the 4 from the source
  // array, so the length was not rounded up to a whole word.
  EXPECT_EQ(TheBoard().ReadCard(platform::orvik_board::kDdr0Base + 8, 4),
            (std::vector<std::uint8_t>{1, 2, 3, 0}));
  pcie_Close_Connection(mem);
  pcie_Close_Connection(reg);
}

TEST_F(Pcielib, RegistersGoThroughTheirRecords) {
  PcieImage* reg = pcie_Open_Reg_Connection();
  TheBoard().RecordRegisters(true);
  // Set directly on the board, so the read below is tested without relying on pcie_WriteRegister.
  TheBoard().SetRegister(0x19008, 0x1FFFF);
  std::uint32_t value = 0;
  EXPECT_EQ(pcie_ReadRegister(reg, 0x19008, &value), 0);
  EXPECT_EQ(value, 0x1FFFFu);
  EXPECT_EQ(pcie_WriteRegister(reg, 0x19040, 0xCAFE), 0);
  EXPECT_EQ(TheBoard().Register(0x19040), 0xCAFEu);

  // The arguments are the request number, which such request from now on should fail, the value it
  // returns and its errno. A read has already succeeded, so 1 means the next one.
  TheBoard().FailRequest(0xF001, 1, -1, EIO);
  value = 5;
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_ReadRegister(reg, 0x19008, &value), 1); }),
            " ioctl read reg failed w/err [5]\n");
  EXPECT_EQ(value, 5u) << "the caller's value stays";
  TheBoard().FailRequest(0xF002, 1, -1, EBUSY);
  EXPECT_EQ(CapturedStdout([&] { EXPECT_EQ(pcie_WriteRegister(reg, 0x19040, 1), 1); }),
            " ioctl write reg failed w/err [16]\n");
  pcie_Close_Connection(reg);
}

// The chunks must add up to length and be listed in the order they are sent.
struct ChunkCase {
  const char* name;
  std::uint32_t length;
  std::vector<std::uint32_t> chunks;
};

class Chunking : public Pcielib, public ::testing::WithParamInterface<ChunkCase> {};

// Writes and reads back through DDR 1, each chunk at the transfer's address plus what went
// before it; the write flushes after its last chunk, the read before its first.
TEST_P(Chunking, SplitsAtTheWindowSize) {
  const ChunkCase& c = GetParam();
  PcieImage* mem = pcie_Open_Mem_Connection(2);
  const std::uint64_t address = 0x100000;
  const std::vector<std::uint8_t> data = Pattern(c.length);
  std::uint32_t length = c.length;
  // Removes the open and mmap events, so the first write chunk is event 0.
  TheBoard().ClearEvents();
  ASSERT_EQ(pcie_WriteMemory(mem, address, data.data(), &length), 0);
  EXPECT_EQ(length, c.length);
  std::vector<std::uint8_t> back(c.length);
  ASSERT_EQ(pcie_ReadMemory(mem, address, back.data(), &length), 0);
  EXPECT_EQ(back, data);

  const std::vector<Event>& events = TheBoard().Events();
  const std::size_t n = c.chunks.size();
  // There are n writes, two flushes and n reads. For the 10 MiB case n is 3, giving 8 events:
  // writes at 0 to 2, flushes at 3 and 4, reads at 5 to 7.
  ASSERT_EQ(events.size(), 2 * n + 2);
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Event& write = events[k];
    const Event& read = events[n + 2 + k];
    EXPECT_EQ(write.number, 0xF004u);
    EXPECT_EQ(read.number, 0xF003u);
    for (const Event* e : {&write, &read}) {
      EXPECT_EQ(e->image, 2);
      EXPECT_EQ(e->length, c.chunks[k]) << "chunk " << k;
      EXPECT_EQ(e->address, address + offset) << "chunk " << k;
    }
    offset += c.chunks[k];
  }
  EXPECT_EQ(events[n].kind, Event::Kind::kFsync) << "after the last written chunk";
  EXPECT_EQ(events[n + 1].kind, Event::Kind::kFsync) << "before the first read chunk";
  pcie_Close_Connection(mem);
}

// An exact window must not produce an empty second chunk, and one byte more must produce a chunk
// of 1. Ten MiB is two full windows of 4194304 bytes and a rest of 2097152.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Chunking,
    ::testing::Values(ChunkCase{"Small", 100, {100}}, ChunkCase{"Window", kWindow, {kWindow}},
                      ChunkCase{"WindowPlusOne", kWindow + 1, {kWindow, 1}},
                      ChunkCase{"TenMiB", 10 << 20, {kWindow, kWindow, 2 << 20}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pcielib, AFailedChunkReportsItselfAndWhatWasMoved) {
  PcieImage* mem = pcie_Open_Mem_Connection(1);
  const std::uint64_t address = 0x200000;
  std::vector<std::uint8_t> buffer(10 << 20);
  std::uint32_t length = 10 << 20;
  // The third read request is iteration 2, counted from zero. Its address is 0x200000 + 2 *
  // 0x400000 = 0xa00000, with 2 MiB left to read.
  TheBoard().FailRequest(0xF003, 3, -1, EIO);
  EXPECT_EQ(
      CapturedStdout([&] { EXPECT_EQ(pcie_ReadMemory(mem, address, buffer.data(), &length), 1); }),
      "Read mem failed in iter 2 at addr [0xa00000] for sz [2097152] w/err [-1]\n");
  // After a failure the length holds the bytes moved by the finished chunks, here two windows.
  EXPECT_EQ(length, 0x800000u);

  TheBoard().ClearEvents();
  // Returning 7 shows that any nonzero result counts as failure, not just -1. Memory errors print
  // this returned value, whereas register errors print errno.
  TheBoard().FailRequest(0xF004, 2, 7, EIO);
  // Has to be set again, because the failed read left 0x800000 in it.
  length = 10 << 20;
  EXPECT_EQ(
      CapturedStdout([&] { EXPECT_EQ(pcie_WriteMemory(mem, address, buffer.data(), &length), 1); }),
      "Write mem failed in iter 1 at addr [0x600000] for sz [4194304] w/err [7]\n");
  EXPECT_EQ(length, 0x400000u);
  for (const Event& event : TheBoard().Events()) {
    EXPECT_NE(event.kind, Event::Kind::kFsync) << "a failed write does not flush";
  }
  pcie_Close_Connection(mem);
}

// The value is split into 0x55667788 at the given address and 0x11223344 four bytes higher, and
// the order of the two writes is part of the check.
TEST_F(Pcielib, Write64WritesTheLowWordFirst) {
  PcieRegConnection reg;
  TheBoard().RecordRegisters(true);
  reg.Write64(0x100, 0x1122334455667788);
  EXPECT_EQ(RegisterWrites(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                  {0x100, 0x55667788}, {0x104, 0x11223344}}));

  TheBoard().ClearEvents();
  TheBoard().FailRequest(0xF002, 1);
  // The capture is there just to keep the driver's error line out of the test output.
  CapturedStdout([&] { EXPECT_THROW(reg.Write64(0x200, 0x1122334455667788), std::runtime_error); });
  // RegisterWrites lists requests that returned 0, so the failed low word is absent from it, and
  // an empty list means that no high word got through.
  EXPECT_TRUE(RegisterWrites().empty()) << "the high word is skipped";
}

// Returns the text of the runtime_error thrown by call, or an empty string if there was none. The
// exception is caught inside the captured function, so the capture is ended properly before the
// text is returned.
template <typename F>
std::string ThrownText(F&& call) {
  std::string text;
  CapturedStdout([&] {
    try {
      call();
    } catch (const std::runtime_error& error) {
      text = error.what();
    }
  });
  return text;
}

TEST_F(Pcielib, ConnectionsThrowTheirTexts) {
  {
    TheBoard().FailOpen(0, EACCES);
    EXPECT_EQ(ThrownText([] { PcieRegConnection reg; }), "Can not open pcie reg connection");
    // Target 0 opens image 1, so the failure is set on that image.
    TheBoard().FailOpen(1, EACCES);
    EXPECT_EQ(ThrownText([] { PcieMemConnection mem(MemTarget{0}); }),
              "Can not open mem connection");
  }
  // Clears the open failures set above so that the connections below can be made.
  TheBoard().Reset();
  PcieRegConnection reg;
  PcieMemConnection ddr1(MemTarget{7});
  TheBoard().FailRequest(0xF001, 1);
  EXPECT_EQ(ThrownText([&] { reg.Read32(0x19008); }), "Can not read register");
  TheBoard().FailRequest(0xF002, 1);
  EXPECT_EQ(ThrownText([&] { reg.Write32(0x19008, 1); }), "Can not write register");
  // No failure is injected here: a zero length is refused by the flat function, and the class
  // turns that into an exception.
  EXPECT_EQ(ThrownText([&] { ddr1.ReadMemory(0, 0); }), "Can not read memory");
  EXPECT_EQ(ThrownText([&] { ddr1.WriteMemory(0, std::vector<std::uint8_t>{}); }),
            "Can not write memory");

  const std::vector<std::uint8_t> data = {9, 8, 7, 6, 5};
  ddr1.WriteMemory(0x40, data);
  EXPECT_EQ(TheBoard().ReadCard(platform::orvik_board::kDdr1Base + 0x40, 5), data)
      << "any target but 0 is DDR 1";
  EXPECT_EQ(ddr1.ReadMemory(0x40, 5), data);
}

}  // namespace
}  // namespace nyra::axo::orvik1_test
