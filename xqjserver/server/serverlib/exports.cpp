// The library's C entry points live beside the units they expose; this file
// only anchors the shared object so that it links on its own.
extern "C" __attribute__((visibility("default"))) int xqjserver_libraryAnchor() { return 0; }
