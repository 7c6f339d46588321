// The translator plug-in loader. LD_LIBRARY_PATH reaches the fake plug-in files, where the
// generic translator's name holds a file with CreateTranslator only.
#include "ip_translate/ip_translate_api.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nyra {
namespace {

TEST(TranslatorLibDeathTest, RejectsUnknownVersion) {
  EXPECT_DEATH(TranslatorLib{static_cast<TranslatorLibraryVersion>(3)},
               "Unsupported translator library version!");
}

TEST(TranslatorLibDeathTest, RejectsAPlugInWithoutCreateSimulator) {
  EXPECT_DEATH(TranslatorLib{TranslatorLibraryVersion::Latest},
               "Could not bind function CreateSimulator\\(\\): ");
}

TEST(TranslatorLib, TwoLoadersOfOnePlugInAreIndependent) {
  const std::string arch = "arch: AXOM180R0003";
  auto first = std::make_unique<TranslatorLib>(TranslatorLibraryVersion::Orvik2c);
  TranslatorLib second(TranslatorLibraryVersion::Orvik2c);
  std::unique_ptr<sim::SimulatorCoreBase> simulator = second.CreateSimulator(arch, {}, {});
  std::unique_ptr<compile::TranslatorEncoder> encoder = second.CreateTranslator(arch);
  ASSERT_NE(simulator, nullptr);
  ASSERT_NE(encoder, nullptr);
  first.reset();
  EXPECT_EQ(simulator->GetElapsedLatency(), 0);
  simulator->ResizeDataBuffer(16);
  EXPECT_EQ(simulator->DataBufferPtr()[15], 0);
}

}  // namespace
}  // namespace nyra
