// The quantizer's interface and factory belong to the host's interface; the tree includes them
// from here.
#pragma once

#include "nyra/quantizer.h"
