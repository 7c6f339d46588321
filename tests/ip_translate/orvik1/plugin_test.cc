// The first-generation translator plug-in library opened as the main library's loader opens
// it, in a process that has the main library loaded: both factories bound, no link to the
// main library, internals hidden, and the simulator it creates.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_translate/simulator_core_base.h"
#include "ip_translate/translator_encoder.h"
#include "support/wrong_arch_text.h"

namespace {

// The DT_NEEDED entries of a 64-bit ELF shared library, read from its file.
std::vector<std::string> NeededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  const auto at = [&](uint64_t offset, uint64_t size) {
    if (offset > file.size() || size > file.size() - offset) {
      throw std::runtime_error("truncated ELF file " + path);
    }
    return file.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file: " + path);
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::memcpy(&sections[i], at(header.e_shoff + i * header.e_shentsize, sizeof(Elf64_Shdr)),
                sizeof(Elf64_Shdr));
  }
  std::vector<std::string> needed;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr& strings = sections.at(s.sh_link);
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, at(s.sh_offset + off, sizeof entry), sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED) continue;
      needed.emplace_back(at(strings.sh_offset + entry.d_un.d_val, 1));
    }
  }
  return needed;
}

class Orvik1Plugin : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(NYRA_ORVIK1_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(Orvik1Plugin, BindsBothFactories) {
  EXPECT_NE(dlsym(handle_, "CreateTranslator"), nullptr);
  EXPECT_NE(dlsym(handle_, "CreateSimulator"), nullptr);
}

// The main library's functions are bound at load time, not through a link to it; glog is
// linked.
TEST_F(Orvik1Plugin, IsNotLinkedAgainstTheMainLibrary) {
  const std::vector<std::string> needed = NeededLibraries(NYRA_ORVIK1_PLUGIN);
  bool glog = false;
  for (const std::string& library : needed) {
    EXPECT_EQ(library.find("nyraxo"), std::string::npos) << library;
    glog = glog || library.find("glog") != std::string::npos;
  }
  EXPECT_TRUE(glog);
}

TEST_F(Orvik1Plugin, KeepsItsInternalsHidden) {
  EXPECT_EQ(dlsym(handle_,
                  "_ZN4nyra3axo6latest4Arch10FromStringERKNSt7__cxx1112basic_stringIcSt11char_"
                  "traitsIcESaIcEEE"),
            nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN4nyra3axo6orvik1lsERSoRKNS1_4UnitE"), nullptr);
}

// The simulator's code lives in the plug-in: it is destroyed before the library is closed.
TEST_F(Orvik1Plugin, CreatesASimulator) {
  const auto create =
      reinterpret_cast<nyra::sim::CreateSimulatorFn>(dlsym(handle_, "CreateSimulator"));
  ASSERT_NE(create, nullptr);
  std::unique_ptr<nyra::sim::SimulatorCoreBase> sim = create("arch: AXOM180R0002", {}, {});
  ASSERT_NE(sim, nullptr);
  sim->ResizeDataBuffer(64);
  ASSERT_NE(sim->DataBufferPtr(), nullptr);
  EXPECT_EQ(sim->DataBufferPtr()[63], 0);
  EXPECT_TRUE(sim->DoIt(0));
  EXPECT_EQ(sim->GetElapsedLatency(), 0);
  sim.reset();
  nyra::test::ExpectWrongArchText([&] { create("[not, a, map]", {}, {}); }, "[not, a, map]");
}

}  // namespace
