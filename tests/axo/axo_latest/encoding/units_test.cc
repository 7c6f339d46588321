// Units, memories and semaphores of the generic IP: printed forms, order and serialised form, the
// cases shared with the other IP generation.
#include "axo/axo_latest/ip-api/src/encoding/units.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/axo_unit_cases.h"

// The suite's generated names live in its own namespace, so it is instantiated there.
namespace nyra::axo::unit_cases {

INSTANTIATE_TYPED_TEST_SUITE_P(Latest, UnitTypesTest, nyra::axo::UnitTypes);

}  // namespace nyra::axo::unit_cases

namespace nyra::axo {
namespace {

std::string Text(const AddressList& list) {
  std::ostringstream os;
  os << list;
  return os.str();
}

TEST(LatestUnits, AddressListsPrintBracketed) {
  EXPECT_EQ(Text(AddressList{}), "[]");
  EXPECT_EQ(Text(AddressList{7}), "[7]");
  EXPECT_EQ(Text(AddressList{16, 272, 4294967295u}), "[16, 272, 4294967295]");
}

}  // namespace
}  // namespace nyra::axo
