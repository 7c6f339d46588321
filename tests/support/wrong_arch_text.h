// The check of the refusal of an architecture text that names no architecture.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace nyra::test {

// Expects `act` to throw std::runtime_error "Wrong arch config '<text>'". The readers report a
// rejected text on standard output too; that report is captured and dropped.
template <class Act>
void ExpectWrongArchText(Act&& act, const std::string& text) {
  std::string thrown = "nothing";
  ::testing::internal::CaptureStdout();
  try {
    act();
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  } catch (const std::exception& e) {
    thrown = std::string("an exception of another type: ") + e.what();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(thrown, "Wrong arch config '" + text + "'");
}

}  // namespace nyra::test
