// Translation of one synchronised sub-function into per-unit lists of first-generation IP
// instructions, for the image encoder (T = Orvik1Instruction) and for the simulator records
// (T = SerDesInstruction): the shared translator frame over the first-generation record set.
// And the plug-in's translator entry: CreateTranslator and the encoder it makes, which keeps
// nothing: every call parses the architecture text with the plug-in's own parser, translates
// the sub-function and encodes the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "ip_translate/orvik1/record_set.h"
#include "ip_translate/orvik1/sim_serdes_orvik1.h"
#include "ip_translate/plugin_factories.h"
#include "ip_translate/road_encoder.h"
#include "ip_translate/translator_encoder.h"
#include "ip_translate/translator_frame.h"

namespace nyra::compile {
inline namespace orvik1 {

template <typename T>
class TranslatorOrvik1 : public TranslatorFrame<Orvik1RecordSet, T> {
 public:
  using TranslatorFrame<Orvik1RecordSet, T>::TranslatorFrame;
};

// Both forms are compiled once, in the plug-in.
extern template class TranslatorOrvik1<axo::orvik1::Orvik1Instruction>;
extern template class TranslatorOrvik1<SerDesInstruction>;
// The simulator road's form: each record serialised as it is made.
extern template class TranslatorOrvik1<sim::record_io::RecordBytes<SerDesInstruction>>;

// Per compiler unit (in ascending IP unit order), one serialised SerDesInstruction per record.
// Text the plug-in's parser rejects throws std::runtime_error before anything is translated.
SimRoad EncodeSimRecords;
// The IP image of the sub-function (std::runtime_error for a rejected text).
ImageRoad EncodeImage;

using TranslatorEncoderOrvik1 = RoadEncoder<&EncodeSimRecords, &EncodeImage>;

}  // namespace orvik1
}  // namespace nyra::compile

// The shared frame's instances for this generation's records.
namespace nyra::compile {

extern template class TranslatorFrame<orvik1::Orvik1RecordSet, axo::orvik1::Orvik1Instruction>;
extern template class TranslatorFrame<orvik1::Orvik1RecordSet, orvik1::SerDesInstruction>;

}  // namespace nyra::compile

// The plug-in's CreateTranslator (plugin_factories.h) makes a new TranslatorEncoderOrvik1; the
// text is not read (a bad one fails the later calls).
