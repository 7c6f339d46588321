// The translator entry of the plug-in: CreateTranslator and the two encoders it makes, one for
// the main IP and one for the reshaper IP. An encoder keeps nothing between calls: each call
// parses the architecture text, translates the sub-function and encodes the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip_translate/plugin_factories.h"
#include "ip_translate/road_encoder.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {
inline namespace orvik2c {

// The main IP: TranslatorAxo and nyra::axo::Encoder. The simulator records parse `arch` with
// the main library's parser only, the image with both parsers (std::runtime_error when either
// rejects the text).
SimRoad EncodeAxoRecords;
ImageRoad EncodeAxoImage;

// The reshaper IP: TranslatorReshaper and nyra::axo::ReshaperEncoder, whose construction
// refuses an architecture other than the reshaper IP's ("Call with Reshaper IP Arch only")
// before anything is translated.
SimRoad EncodeReshaperRecords;
ImageRoad EncodeReshaperImage;

using TranslatorEncoderAxo = RoadEncoder<&EncodeAxoRecords, &EncodeAxoImage>;
using TranslatorEncoderReshaper = RoadEncoder<&EncodeReshaperRecords, &EncodeReshaperImage>;

}  // namespace orvik2c
}  // namespace nyra::compile

// The plug-in's CreateTranslator (plugin_factories.h) makes a TranslatorEncoderReshaper when the
// plug-in's parser reads the text as the reshaper IP, a TranslatorEncoderAxo otherwise, also
// for a text that parser rejects (after its report): the main-IP encoder's EncodeSim reads only
// the main library's parse, its EncodeIp throws std::runtime_error for such a text. The text
// is not kept.
