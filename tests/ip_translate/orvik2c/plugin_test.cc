// The translator plug-in library opened as the main library's loader opens it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ip_translate/orvik2c/dump_instruction.h"

namespace {

class Orvik2cPlugin : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(NYRA_ORVIK2C_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(Orvik2cPlugin, OpensWithEverySymbolBound) { EXPECT_NE(handle_, nullptr); }

// The plug-in's own code is hidden: its architecture parser is not a dynamic symbol.
TEST_F(Orvik2cPlugin, KeepsItsInternalsHidden) {
  EXPECT_EQ(dlsym(handle_,
                  "_ZN4nyra3axo7orvik2c4Arch10FromStringERKNSt7__cxx1112basic_stringIcSt11char_"
                  "traitsIcESaIcEEE"),
            nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN4nyra3axo7orvik2c13ValidateForIpERKNS1_4ArchE"), nullptr);
}

// Hosts bind the label writers by their C++ names. The bias setup is a record shared with the
// other generations, an instance for this plug-in's unit types.
TEST_F(Orvik2cPlugin, ExportsItsLabelWriters) {
  using Writer = void (*)(const std::filesystem::path&, std::ofstream&, unsigned int,
                          const nyra::axo::BiasAddSetup&);
  const auto write = reinterpret_cast<Writer>(
      dlsym(handle_,
            "_ZN4nyra3axo22DumpInstructionAsLabelERKNSt10filesystem7__cxx114pathERSt14basic_"
            "ofstreamIcSt11char_traitsIcEEjRKNS0_7records12BiasAddSetupINS0_"
            "7orvik2c9UnitTypesEEE"));
  ASSERT_NE(write, nullptr) << dlerror();

  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("nyra-plugin-labels-" + std::to_string(getpid()) + ".txt");
  nyra::axo::BiasAddSetup setup;
  setup.weight_addr = 6699;
  {
    std::ofstream stream;
    write(path, stream, 5, setup);
  }
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  EXPECT_EQ(text.str(), "Instruction id enable_flag weight_addr\nBiasAddSetup 5 0 00001A2B\n");
}

}  // namespace
