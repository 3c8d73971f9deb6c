// Several modules: listing them, opening one by serial number, its
// connection handle, its stream and its layout.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/exception_boundary.h"
#include "base/sync_object.h"
#include "base/trace.h"
#include "lirex/lirex.h"
#include "api/frame_acquire.h"
#include "module/Module.h"
#include "module/module_list.h"
#include "module/registry.h"
#include "tof/TofFramePipeline.h"

namespace {

using lirex::module::Module;

// Longest serial number Lirex_OpenModule takes, terminator not counted: 127 characters pass, 128
// are refused.
constexpr size_t kMaxSerialChars = 127;

// N is deduced from the destination array, so the bound cannot drift from the field's size. Longer
// text is cut and still terminated: 40 characters into a char[32] leave 31 and the terminator.
template <size_t N>
void copy_text(char (&out)[N], const std::string& text)
{
    std::snprintf(out, N, "%s", text.c_str());
}

// Compares addresses without dereferencing `lib`. The context is read twice, so the caller holds
// the global lock to keep it from changing in between.
bool LibraryIs(const void* lib)
{
    return LibraryContext() != nullptr && lib == LibraryContext();
}

// The module behind `handle` with its pipeline, or the result to return.
struct Opened {
    // Shared ownership keeps the module and its pipeline alive until the export returns, even if
    // Lirex_CloseModule drops the table's entry meanwhile.
    std::shared_ptr<Module> module;
    std::shared_ptr<krel::toflib::TofFramePipeline> pipeline;
    // Success means both pointers are set. With LIREX_RC_NO_TOF_PIPELINE the module is set and
    // only the pipeline is null.
    LIREX_RC rc = LIREX_RC_SUCCESS;
};

// Callers test `rc` before they touch either pointer, and return it unchanged when it is not
// success.
Opened FindOpened(const Lirex_Module* handle)
{
    Opened found;
    found.module = lirex::module::ModuleOfHandle(handle);
    if (found.module == nullptr) {
        found.rc = LIREX_RC_NOT_CONNECTED;
        return found;
    }
    found.pipeline = found.module->pipeline();
    if (found.pipeline == nullptr) {
        found.rc = LIREX_RC_NO_TOF_PIPELINE;
    }
    return found;
}

// Walks the context's table, so the global lock must be held. The match is exact, including upper
// and lower case.
bool SerialOpen(const CLibraryContext& context, const std::string& serial)
{
    return std::any_of(context.modules.begin(), context.modules.end(),
                       [&](const auto& opened) { return opened->module->serial() == serial; });
}

}  // namespace

// `count` receives the number of modules present, not the number written: with three modules and a
// capacity of 2, two entries are filled and `count` is 3. A caller can therefore ask for the size
// first and call again with a large enough array.
extern "C" LIREX_API LIREX_RC Lirex_EnumerateModules(void* lib, Lirex_ModuleInfo* out, uint32_t capacity,
                                                     uint32_t* count)
{
    static const char* const kName = "Lirex_EnumerateModules";
    return RunGuarded(kName, [&]() -> LIREX_RC {
        if (LibraryContext() == nullptr) {
            TraceHook("<ERROR> %s :Library not initialized\n", kName);
            return LIREX_RC_NOT_INITIALIZED;
        }
        // A null `out` is accepted with capacity 0, which is the call that only asks for the
        // count.
        if (lib == nullptr || count == nullptr || (out == nullptr && capacity > 0)) {
            TraceHook("<ERROR> %s: Invalid argument\n", kName);
            return LIREX_RC_INVALID_ARG;
        }
        const auto modules = lirex::module::list_modules();
        *count = static_cast<uint32_t>(modules.size());
        for (size_t i = 0; i < modules.size() && i < capacity; ++i) {
            // Starts zeroed, so the caller's entry carries no stale bytes in anything the copies
            // below leave unset.
            Lirex_ModuleInfo info{};
            copy_text(info.serialNumber, modules[i].serial);
            info.faces = modules[i].faces;
            copy_text(info.usbPortPath, modules[i].usb_port_path);
            copy_text(info.videoNode, modules[i].video_node);
            copy_text(info.manufacturer, modules[i].manufacturer);
            copy_text(info.product, modules[i].product);
            out[i] = info;
        }
        return LIREX_RC_SUCCESS;
    });
}

// Works in three stages: check under the lock, open without it, then check again and publish under
// it. `*module` stays null until the last stage, so a failed open hands out no handle.
extern "C" LIREX_API LIREX_RC Lirex_OpenModule(void* lib, const char* serialNumber, Lirex_Module** module)
{
    static const char* const kName = "Lirex_OpenModule";
    return RunGuarded(kName, [&]() -> LIREX_RC {
        if (LibraryContext() == nullptr) {
            TraceHook("<ERROR> %s :Library not initialized\n", kName);
            return LIREX_RC_NOT_INITIALIZED;
        }
        if (lib == nullptr || module == nullptr ||
            (serialNumber != nullptr && std::strlen(serialNumber) > kMaxSerialChars)) {
            TraceHook("<ERROR> %s: Invalid argument\n", kName);
            return LIREX_RC_INVALID_ARG;
        }
        *module = nullptr;
        const auto present = lirex::module::list_modules();
        std::string serial;
        if (serialNumber == nullptr) {
            // Without a serial number the choice must be unambiguous: zero modules and two modules
            // are both refused. The test also guarantees that front() below has an element.
            if (present.size() != 1) {
                TraceHook("<ERROR> %s: %d modules present; name one by its serial number\n", kName,
                          static_cast<int>(present.size()));
                return LIREX_RC_INVALID_ARG;
            }
            serial = present.front().serial;
        } else {
            serial = serialNumber;
        }
        // Stays empty when the serial number is not in the list; the open still goes ahead, and
        // open_control_link decides the outcome.
        std::string port;
        if (const auto it = std::find_if(present.begin(), present.end(), [&](const auto& m) { return m.serial == serial; });
            it != present.end()) {
            port = it->usb_port_path;
        }
        {
            GlobalLock lock;
            // Turns away a module already in the table before any device is opened. The lock ends
            // with this block, so the answer can go stale and is checked again before publishing.
            if (!lock.owns() || !LibraryIs(lib)) {
                return LIREX_RC_NOT_INITIALIZED;
            }
            if (SerialOpen(*LibraryContext(), serial)) {
                TraceHook("<ERROR> %s: Module %s already opened\n", kName, serial.c_str());
                return LIREX_RC_ALREADY_OPEN;
            }
        }
        // The open and the startup reads run without the registry lock:
        // other modules are commanded meanwhile.
        auto opened = std::make_unique<Lirex_Module>();
        opened->module = std::make_shared<Module>(serial, port);
        opened->connection.type = LIREX_CONNECTION_USB;
        opened->connection.serial = serial;
        // LIREX_RC_ALREADY_OPEN is passed on so the caller can tell a busy module from a broken
        // one; other errors become LIREX_RC_FAILURE. The record is not in the table yet and is
        // destroyed on return.
        if (const LIREX_RC rc = opened->module->open_control_link(); rc != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s: Error opening the control link of module %s\n", kName, serial.c_str());
            return rc == LIREX_RC_ALREADY_OPEN ? rc : LIREX_RC_FAILURE;
        }
        // A missing pipeline does not fail the open: the control link remains usable, and the
        // streaming exports report LIREX_RC_NO_TOF_PIPELINE through FindOpened.
        static_cast<void>(opened->module->create_pipeline());
        // This read and the next are only traced when they fail; the module is opened all the
        // same.
        if (const LIREX_RC rc = opened->module->read_calibration(); rc != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s : Cannot read cal data (%d)\n", kName, rc);
        }
        if (const LIREX_RC rc = opened->module->read_startup_info(); rc != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s : Cannot read the startup settings (%d)\n", kName, rc);
        }
        GlobalLock lock;
        CLibraryContext* context = LibraryContext();
        // While the lock was free the library may have been closed, or closed and opened again
        // with a different context. The new context must not receive a module opened for the old
        // one.
        if (!lock.owns() || context == nullptr || context != lib) {
            opened->module->close();
            return LIREX_RC_NOT_INITIALIZED;
        }
        // Two threads can both pass the first check for the same serial number; the one that gets
        // here second closes its own module and leaves the published one alone.
        if (SerialOpen(*context, serial)) {
            opened->module->close();
            return LIREX_RC_ALREADY_OPEN;
        }
        *module = opened.get();
        // The handle is the record's own address, taken before the move empties `opened`. Growth
        // of the table moves the owning pointers, not the records, so handles already given out
        // stay valid.
        context->modules.push_back(std::move(opened));
        return LIREX_RC_SUCCESS;
    });
}

// The handle is looked up by address and not dereferenced before it is found, so closing it a
// second time normally gives LIREX_RC_NOT_CONNECTED.
extern "C" LIREX_API LIREX_RC Lirex_CloseModule(Lirex_Module* module)
{
    return RunGuarded("Lirex_CloseModule", [&]() -> LIREX_RC {
        std::unique_ptr<Lirex_Module> closing;
        {
            GlobalLock lock;
            CLibraryContext* context = LibraryContext();
            if (module == nullptr || !lock.owns() || context == nullptr) {
                return LIREX_RC_NOT_CONNECTED;
            }
            auto& table = context->modules;
            const auto it = std::find_if(table.begin(), table.end(),
                                         [&](const auto& opened) { return opened.get() == module; });
            if (it == table.end()) {
                return LIREX_RC_NOT_CONNECTED;
            }
            // Ownership leaves the table before the erase, which would otherwise destroy the
            // record under the lock. Of two threads closing the same handle, only one finds it
            // here.
            closing = std::move(*it);
            table.erase(it);
        }
        // Outside the registry lock: its reader threads and its stream end
        // while other modules go on.
        static_cast<void>(closing->module->close());
        return LIREX_RC_SUCCESS;
    });
}

// The returned pointer refers into the module's record and is not owned by the caller; it must not
// be used after Lirex_CloseModule or Lirex_CloseLibrary.
extern "C" LIREX_API LIREX_RC Lirex_ModuleConnection(Lirex_Module* module, void** connectionHandle)
{
    return RunGuarded("Lirex_ModuleConnection", [&]() -> LIREX_RC {
        if (connectionHandle == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        *connectionHandle = nullptr;
        GlobalLock lock;
        const CLibraryContext* context = LibraryContext();
        if (module == nullptr || !lock.owns() || context == nullptr ||
            std::none_of(context->modules.begin(), context->modules.end(),
                         [&](const auto& opened) { return opened.get() == module; })) {
            return LIREX_RC_NOT_CONNECTED;
        }
        // The record lives as long as the handle is in the registry.
        *connectionHandle = &module->connection;
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_ModuleStartStreaming(Lirex_Module* module, uint32_t preset)
{
    return RunGuarded("Lirex_ModuleStartStreaming", [&]() -> LIREX_RC {
        const Opened found = FindOpened(module);
        if (found.rc != LIREX_RC_SUCCESS) {
            return found.rc;
        }
        // Checked after the handle, so a closed module with a bad preset reports the handle's
        // error.
        if (preset != 20 && preset != 50) {
            TraceHook("<ERROR> %s : Invalid parameter\n", "Lirex_ModuleStartStreaming");
            return LIREX_RC_INVALID_ARG;
        }
        if (const LIREX_RC rc = found.pipeline->start_streaming(static_cast<int32_t>(preset)); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        // Runs only once the start has succeeded, and its result becomes the result of the export.
        return found.pipeline->config_streaming(1);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_ModuleStopStreaming(Lirex_Module* module)
{
    return RunGuarded("Lirex_ModuleStopStreaming", [&]() -> LIREX_RC {
        const Opened found = FindOpened(module);
        if (found.rc != LIREX_RC_SUCCESS) {
            return found.rc;
        }
        return found.pipeline->stop_streaming();
    });
}

extern "C" LIREX_API LIREX_RC Lirex_ModuleGetPulsingInfo(Lirex_Module* module, Lirex_PulsingInfo* info)
{
    return RunGuarded("Lirex_ModuleGetPulsingInfo", [&]() -> LIREX_RC {
        const Opened found = FindOpened(module);
        if (found.rc != LIREX_RC_SUCCESS) {
            return found.rc;
        }
        // A closed module is reported before a null `info`, unlike in Lirex_ModuleAcquireFrame,
        // which checks its output pointer first.
        if (info == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        *info = found.pipeline->pulsing_info();
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_ModuleAcquireFrame(Lirex_Module* module, uint32_t timeoutMs, Lirex_Frame** frame)
{
    return RunGuarded("Lirex_ModuleAcquireFrame", [&]() -> LIREX_RC {
        if (frame == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        *frame = nullptr;
        const Opened found = FindOpened(module);
        if (found.rc != LIREX_RC_SUCCESS) {
            return found.rc;
        }
        // `found` holds the pipeline for the whole call, so a close on another thread cannot free
        // it during the wait. This export takes no global lock of its own around the call.
        return lirex::api::acquire_frame(*found.pipeline, found.module->serial(), timeoutMs, frame);
    });
}
