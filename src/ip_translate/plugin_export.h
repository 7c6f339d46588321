// Marks the few declarations a translator plug-in exports. Plug-ins are built with hidden
// visibility, so everything else stays inside the library.
#pragma once

#define NYRA_PLUGIN_EXPORT __attribute__((visibility("default")))

// The factories have C linkage for their unmangled names but return C++ owning pointers: both
// sides compile the same declarations, so clang's warning about C-incompatible return types
// does not apply between them.
#if defined(__clang__)
#define NYRA_PLUGIN_FACTORIES_BEGIN \
  _Pragma("clang diagnostic push")  \
      _Pragma("clang diagnostic ignored \"-Wreturn-type-c-linkage\"") extern "C" {
#define NYRA_PLUGIN_FACTORIES_END \
  }                               \
  _Pragma("clang diagnostic pop")
#else
#define NYRA_PLUGIN_FACTORIES_BEGIN extern "C" {
#define NYRA_PLUGIN_FACTORIES_END }
#endif
