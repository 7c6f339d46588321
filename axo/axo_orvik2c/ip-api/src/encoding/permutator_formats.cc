// Field table of RunReshaper: fixed widths whatever the architecture, 99 bits before the flags.
// Bit 98, the auxiliary flag, has no record member and stays 0.
#include "axo/axo_orvik2c/ip-api/src/encoding/permutator_formats.h"

#include <array>

namespace nyra::axo {
inline namespace orvik2c {
namespace {

using R = RunReshaper;

constexpr auto kRunReshaperFields = std::to_array<Field<R>>({
    Member<&R::code_addr>("code_addr", &Width<12>),
    Member<&R::input_addr>("input_addr", &Width<17>),
    Member<&R::output_addr>("output_addr", &Width<17>),
    Member<&R::iter_length>("iter_length", &Width<11>),
    Member<&R::iter_count>("iter_count", &Width<11>),
    Member<&R::i_step>("i_step", &Width<15>),
    Member<&R::o_step>("o_step", &Width<15>),
    Zero<R>("aux_flag", &Width<1>),
    Decs<R>(),
    Incs<R>(),
});

constexpr Format<R> kRunReshaperFormats[] = {
    {"RunReshaperInstructionEncoding", kRunReshaperFields},
};

}  // namespace

template <>
std::span<const Format<RunReshaper>> FormatsOf<RunReshaper>() {
  return kRunReshaperFormats;
}

}  // namespace orvik2c
}  // namespace nyra::axo
