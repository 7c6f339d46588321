// Printed forms of the activation-unit setup records.
#include "axo/axo_orvik2c/ip-api/src/encoding/setup_records.h"

namespace nyra::axo {
inline namespace orvik2c {

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const ActivationSetup& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const ScaleSetup& r) { return PrintRecord(os, r); }

}  // namespace orvik2c
}  // namespace nyra::axo
