// Opens the main library with local symbol scope, then the plug-in given on the command line,
// binding every symbol at once; prints the loader's text and fails when either cannot open.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <main library> <plug-in>\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < 3; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "cannot open %s: %s\n", argv[i], dlerror());
      return 1;
    }
  }
  return 0;
}
