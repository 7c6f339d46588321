// The file-name rule for names taken from outside.
#include "base/safe_file_name.h"

#include <string>

#include <gtest/gtest.h>

namespace nyra {
namespace {

TEST(SafeFileName, ClosesEveryWayOutOfTheFolder) {
  struct Case {
    // A `std::string` because one name contains a NUL, where a C string would end.
    std::string name;
    std::string safe;
  };
  // Slashes, NULs and two leading dots become underscores, so "...x" gives "__.x"; a single
  // leading dot, later dots and the empty name stay.
  const Case cases[] = {
      {"g_sub_0", "g_sub_0"},
      {"", ""},
      {"a/b", "a_b"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "__"},
      {"../x", "___x"},
      {"...x", "__.x"},
      {"x/..", "x_.."},
      {"x..", "x.."},
      {".hidden", ".hidden"},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace nyra
