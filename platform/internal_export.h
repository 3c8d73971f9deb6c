#pragma once

// liblirex.so shows nothing but its C exports. The virtual module is a
// library of its own (liblirex_sim.so) that plugs its faces in as the
// platform backends and stamps its frames as the capture backends do, so
// the few platform functions it calls carry this mark: C++ names in
// lirex::platform and lirex::limits, declared in no installed header, of no
// use to an application. Nothing else of the library is reachable from it.
#define LIREX_PLATFORM_EXPORT __attribute__((visibility("default")))
