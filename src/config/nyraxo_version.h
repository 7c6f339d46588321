// The library's version text is part of the host's interface.
#pragma once

#include "nyra/version.h"
