// Translation of one synchronised sub-function into per-unit lists of generic IP instructions,
// for the image encoder (T = LatestIpInstruction) and for the simulator records (T holds the
// instruction in its serialised variant and the debug location it came from): the shared
// translator frame over the generic record set.
#pragma once

#include "ip_translate/latest/record_set.h"
#include "ip_translate/translator_frame.h"

namespace nyra::compile {
inline namespace latest {

template <typename T>
class Translator : public TranslatorFrame<LatestRecordSet, T> {
 public:
  using TranslatorFrame<LatestRecordSet, T>::TranslatorFrame;
};

// The image form is compiled once, in the plug-in.
extern template class Translator<axo::LatestIpInstruction>;

}  // namespace latest
}  // namespace nyra::compile

// The shared frame's instances for this generation's records.
namespace nyra::compile {

extern template class TranslatorFrame<latest::LatestRecordSet, axo::LatestIpInstruction>;

}  // namespace nyra::compile
