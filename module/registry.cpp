/*
 * Resolves the opaque handles an application passes in to the module or frame pipeline behind
 * them. Lookups run under the global lock and compare addresses only, so a stale or foreign
 * pointer is not dereferenced. What they return is a shared_ptr copy, which stays valid after the
 * lock is released.
 */
#include "module/registry.h"

#include <algorithm>

#include "base/sync_object.h"

namespace lirex::module {
namespace {

template <typename Table>
bool Holds(const Table& table, const void* handle)
{
    return std::any_of(table.begin(), table.end(), [&](const auto& record) { return record.get() == handle; });
}

// Caller holds the global lock.
std::shared_ptr<Module> FindLocked(const CLibraryContext& context, const void* handle)
{
    if (Holds(context.connections, handle)) {
        return DefaultModule();
    }
    for (const auto& opened : context.modules) {
        // This is the address of the embedded record, not of the Lirex_Module around it, so a
        // module handle passed as a connection handle does not match.
        if (&opened->connection == handle) {
            return opened->module;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<Module> ModuleForConnection(const void* handle)
{
    GlobalLock lock;
    const CLibraryContext* context = LibraryContext();
    if (handle == nullptr || !lock.owns() || context == nullptr) {
        return nullptr;
    }
    return FindLocked(*context, handle);
}

std::shared_ptr<Module> ModuleOfHandle(const Lirex_Module* handle)
{
    GlobalLock lock;
    const CLibraryContext* context = LibraryContext();
    if (handle == nullptr || !lock.owns() || context == nullptr) {
        return nullptr;
    }
    // `handle` is dereferenced only once the table is known to hold it.
    return Holds(context->modules, handle) ? handle->module : nullptr;
}

std::shared_ptr<krel::toflib::TofFramePipeline> PipelineForConnection(const void* handle, bool* known)
{
    *known = true;
    std::shared_ptr<Module> module;
    {
        GlobalLock lock;
        const CLibraryContext* context = LibraryContext();
        // Without a library there is no pipeline to find: the default
        // module's empty slot answers.
        if (handle == nullptr || context == nullptr || handle == context) {
            module = DefaultModule();
        } else if (lock.owns() && context != nullptr) {
            // If the lock was not obtained, `module` stays null and the handle is reported as
            // unknown.
            module = FindLocked(*context, handle);
        }
    }
    if (module == nullptr) {
        *known = false;
        return nullptr;
    }
    // Runs after the global lock is released; the local shared_ptr keeps the module alive
    // meanwhile.
    return module->pipeline();
}

}  // namespace lirex::module
