// Marks the few declarations a translator plug-in exports. Plug-ins are built with hidden
// visibility, so everything else stays inside the library.
#pragma once

#define NYRA_PLUGIN_EXPORT __attribute__((visibility("default")))
