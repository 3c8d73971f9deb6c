#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/library_context.h"
#include "module/Module.h"
#include "module/connection_record.h"
#include "module/pipeline_slot.h"

// A module opened by serial number, as the application holds it: the
// module itself and the one connection handle its commands go through.
struct Lirex_Module {
    std::shared_ptr<lirex::module::Module> module;
    ConnectionRecord connection;
};

// The library context: the registry of modules and the connection table.
// Created by Lirex_OpenLibrary, destroyed by Lirex_CloseLibrary; its
// address is the library handle. Every field is guarded by the global lock
// (base/sync_object.h), the registry lock.
//
// A connection handle stands for a (module, link) pair: the records in
// `connections` are the default module's links, opened by the connection
// exports; the record in each opened module is that module's. A handle
// found nowhere is refused with -10 and nothing behind it is read.
//
// Process-wide on purpose, outside every module: the log sink (base/log.h),
// the device monitor (platform/udev/device_monitor.h; its events name the
// module), the conversion pool (tof/conversion_pool.h), the platform
// backends (platform/*_backend.h) and the time limits
// (platform/time_limits.h).
struct CLibraryContext {
    // The default module's connections, in opening order.
    std::vector<std::unique_ptr<ConnectionRecord>> connections;
    // Connections that lost their link and were opened anew under their key
    // before the application closed them; kept so their handles stay
    // distinct from every live one until they are closed.
    std::vector<std::unique_ptr<ConnectionRecord>> endedConnections;
    // Modules opened by serial number, in opening order.
    std::vector<std::unique_ptr<Lirex_Module>> modules;
};

namespace lirex::module {

// The module a command on `handle` goes to: the default module for the
// connection exports' handles (and, for the handle-less frame exports, the
// library handle), the opened module for its connection. Null for a closed
// or unknown handle. Takes the global lock; the copy keeps the module
// alive until the caller drops it.
std::shared_ptr<Module> ModuleForConnection(const void* handle);

// The module behind a Lirex_Module handle; null when it was closed or was
// never one. Takes the global lock.
std::shared_ptr<Module> ModuleOfHandle(const Lirex_Module* handle);

// The frame pipeline a frame export on `handle` uses: null handle and the
// library handle give the default module's, as does any handle while the
// library is closed (no pipeline then). Null when the handle names no
// module (*known false) or the module has no pipeline (*known true).
std::shared_ptr<krel::toflib::TofFramePipeline> PipelineForConnection(const void* handle, bool* known);

}  // namespace lirex::module
