// The twelve field tables of the first-generation IP, one per instruction kind. They are the
// generic IP's tables except for the 1-bit convolution opcode and the lock fields' names, the
// enable flags of two setups, the 2-bit activation type and pattern selector, and the second
// pipeline input joining the address list for selectors 2 and 3. Ten come from the shared
// FieldTables with the differences in Orvik1Encoding; the two setups' tables are here.
#include "axo/axo_orvik1/ip-api/src/encoding/encoding_traits.h"
#include "axo/axo_orvik1/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/shared/encoding/field_tables.h"

namespace nyra::axo::orvik1 {
namespace {

// The ten tables shared with the other IP generation come from FieldTables; these are the two
// of this IP's own.
struct Tables : encoding::FieldTables<Orvik1Encoding> {
  static constexpr Field<ActivationSetup> kActivationSetup[] = {
      Opcode<ActivationSetup, 1>(&W<3>),
      M<&ActivationSetup::enable_flag>("enable_flag", &W<1>),
      M<&ActivationSetup::weight_addr>("weight_addr", kWw),
      M<&ActivationSetup::activation_type>("activation_type", &W<2>),
      Decs<ActivationSetup>(),
      Incs<ActivationSetup>(),
  };

  static constexpr Field<RequantizeSetup> kRequantizeSetup[] = {
      Opcode<RequantizeSetup, 2>(&W<3>),
      M<&RequantizeSetup::slot_selector>("slot_selector", &W<2>),
      M<&RequantizeSetup::enable_flag>("enable_flag", &W<1>),
      M<&RequantizeSetup::weight_addr>("weight_addr", kWw),
      M<&RequantizeSetup::input_zero_point>("input_zero_point", kA),
      M<&RequantizeSetup::output_zero_point>("output_zero_point", kA),
      Decs<RequantizeSetup>(),
      Incs<RequantizeSetup>(),
  };
};

}  // namespace

#define NYRA_ORVIK1_FORMAT(Kind, complete)                                              \
  template <>                                                                           \
  const Format<Kind>& FormatOf<Kind>() {                                                \
    static constexpr Format<Kind> kFormat{#Kind, std::span(Tables::k##Kind), complete}; \
    return kFormat;                                                                     \
  }

NYRA_ORVIK1_FORMAT(Convolution, nullptr)
NYRA_ORVIK1_FORMAT(DepthwiseConv, nullptr)
NYRA_ORVIK1_FORMAT(LoadTile, &Tables::CompleteLoadTile)
NYRA_ORVIK1_FORMAT(StoreTile, &Tables::CompleteStoreTile)
NYRA_ORVIK1_FORMAT(LoadWeight, &Tables::CompleteLoadWeight)
NYRA_ORVIK1_FORMAT(BiasAddSetup, nullptr)
NYRA_ORVIK1_FORMAT(ActivationSetup, nullptr)
NYRA_ORVIK1_FORMAT(RequantizeSetup, nullptr)
NYRA_ORVIK1_FORMAT(ScaleSetup, nullptr)
NYRA_ORVIK1_FORMAT(RunPipeline, &Tables::CompleteRunPipeline)
NYRA_ORVIK1_FORMAT(RunScale, &Tables::SplitInput<RunScale>)
NYRA_ORVIK1_FORMAT(RunMaxPool, &Tables::SplitInput<RunMaxPool>)

#undef NYRA_ORVIK1_FORMAT

}  // namespace nyra::axo::orvik1
