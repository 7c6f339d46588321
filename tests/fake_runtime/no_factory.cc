// A plug-in file under a real plug-in name that exports no factory at all.
extern "C" __attribute__((visibility("default"))) int NyraNoFactory() { return 0; }
