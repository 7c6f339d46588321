// The FT4222 USB bridge library as the power monitor sees it: the vendor's declarations in a
// build with NYRA_REAL_FT4222, the stand-in's otherwise.
#pragma once

#if defined(NYRA_REAL_FT4222)
// The bridge library's header builds on the USB library's types.
#include <ftd2xx.h>

#include <LibFT4222.h>
#else
#include "platform/ft4222/ft4222.h"
#endif
