// A fresh temporary folder per test, named after the test so that leftovers are easy to trace.
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace nyra::test {

TempDir::TempDir() {
  std::string name = "nyra";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("_") + info->test_suite_name() + "_" + info->name();
  }
  // Parameterised names carry '/', which cannot stand in a folder name.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / (name + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder from '" + pattern + "'");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace nyra::test
