// A check that a record serialises as a libnop structure of exactly the listed members, in
// their order, and reads back as expected; the instruction record tests of the generic and the
// first-generation IP share it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/nop_utils.h"

namespace nyra::testing_support {

// The record of `value` is a libnop structure of `members` in their order: after the
// structure's two-byte header the bytes are those of the members serialised one after the
// other. Reading it back gives `back`: `value` with its unserialised fields at their defaults.
template <typename T, typename... M>
void ExpectRecord(const T& value, std::size_t count, const std::tuple<M...>& members,
                  const T& back) {
  EXPECT_EQ(sizeof...(M), count);
  const std::vector<uint8_t> bytes = NopSerialize(value);
  const std::vector<uint8_t> member_bytes = NopSerialize(members);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xb9);  // structure
  EXPECT_EQ(bytes[1], count);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.end()),
            std::vector<uint8_t>(member_bytes.begin() + 2, member_bytes.end()));
  EXPECT_EQ(NopDeserialize<T>(bytes), back);
}

}  // namespace nyra::testing_support
