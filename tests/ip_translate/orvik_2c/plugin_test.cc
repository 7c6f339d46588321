// The translator plug-in library opened as the main library's loader opens it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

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
                  "_ZN4nyra3axo4Arch10FromStringERKNSt7__cxx1112basic_stringIcSt11char_"
                  "traitsIcESaIcEEE"),
            nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN4nyra3axo13ValidateForIpERKNS0_4ArchE"), nullptr);
}

}  // namespace
