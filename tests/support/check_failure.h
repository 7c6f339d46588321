// Asserts that a statement fails one of glog's checks, which throw in this tree
// (src/throwing_checks.h): it throws std::logic_error whose text contains a match of `regex`,
// in the regular expression syntax of the death tests they replace.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#define EXPECT_CHECK_FAILURE(statement, regex) \
  EXPECT_THAT([&] { statement; },              \
              ::testing::ThrowsMessage<std::logic_error>(::testing::ContainsRegex(regex)))
#define ASSERT_CHECK_FAILURE(statement, regex) \
  ASSERT_THAT([&] { statement; },              \
              ::testing::ThrowsMessage<std::logic_error>(::testing::ContainsRegex(regex)))
