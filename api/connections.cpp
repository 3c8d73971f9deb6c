// Connections: opening and closing links and keeping the connection table.

#include "api/connections.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/exception_boundary.h"
#include "base/sync_object.h"
#include "base/trace.h"
#include "comm/transport.h"

namespace {

// Opens and closes the serial, USB and Bluetooth links and keeps one record per connection in the
// library context. An open checks its arguments, then under the global lock builds a record, looks
// for its key in the table, retires a connection whose link was lost, opens the link and stores
// the record. The handle given to the application is the record's address, so records stay on the
// heap and only their owning pointers move between the live table and the list of ended
// connections. A close finds the record by that address, in the live table first and then in the
// ended list.
constexpr size_t kUsbKeyLength = 100;

// Takes a plain integer because a C caller can pass a number that is no enumerator. The exports of
// one fixed kind pass a constant type and do not need this test.
bool ValidType(int32_t type)
{
    return type == LIREX_CONNECTION_SERIAL || type == LIREX_CONNECTION_USB ||
           type == LIREX_CONNECTION_BLUETOOTH;
}

// Checks the record of `type`; traces and returns -6 when it is refused.
LIREX_RC CheckRecord(const char* name, Lirex_ConnectionType type, const Lirex_ConnectionInfo& info)
{
    switch (type) {
    case LIREX_CONNECTION_SERIAL: {
        const Lirex_SerialInfo& s = info.serial;
        // 115200 is the sole rate accepted because OpenLink passes that constant to the port, not
        // the value from the record.
        if (s.portName == nullptr || s.baudRate != 115200 || s.parity > 2 ||
            (s.stopBits != 1 && s.stopBits != 2)) {
            TraceHook("<ERROR> %s: Invalid argument\n", name);
            return LIREX_RC_INVALID_ARG;
        }
        return LIREX_RC_SUCCESS;
    }
    case LIREX_CONNECTION_USB:
        // The null test on the serial must come before MakeRecord, which measures and copies that
        // text.
        if (info.usb.pid != 4 || info.usb.serial == nullptr) {
            // A null serial is one of the reasons to get here, and printing a null pointer with %s
            // is undefined, hence the substitute text.
            TraceHook("<ERROR> %s pid: Invalid argument: %d, %s\n", name, info.usb.pid,
                      info.usb.serial != nullptr ? info.usb.serial : "(null)");
            return LIREX_RC_INVALID_ARG;
        }
        return LIREX_RC_SUCCESS;
    case LIREX_CONNECTION_BLUETOOTH:
        if (info.bluetooth.address == nullptr || info.bluetooth.context == nullptr) {
            TraceHook("<ERROR> %s: Invalid argument\n", name);
            return LIREX_RC_INVALID_ARG;
        }
        return LIREX_RC_SUCCESS;
    }
    // Reached only by a type outside the three cases, and unlike the refusals above it leaves no
    // trace.
    return LIREX_RC_INVALID_ARG;
}

// Expects a record that CheckRecord accepted, since the text pointers are read without a null
// test. The redirected pointers refer to strings inside the record itself, so the record must not
// be copied or moved as an object; passing on its unique_ptr leaves them valid.
std::unique_ptr<ConnectionRecord> MakeRecord(Lirex_ConnectionType type, const Lirex_ConnectionInfo& info)
{
    auto record = std::make_unique<ConnectionRecord>();
    record->type = type;
    // The whole record is copied first and its text pointer replaced afterwards; the other way
    // round, the copy would bring back the caller's pointer.
    record->info = info;
    switch (type) {
    case LIREX_CONNECTION_SERIAL:
        record->portName = info.serial.portName;
        record->info.serial.portName = record->portName.c_str();
        break;
    case LIREX_CONNECTION_USB:
        // strnlen stops after 100 characters, so a key of 120 characters is stored as its first
        // 100, and a text without a terminator within that length is not read further.
        record->serial.assign(info.usb.serial, strnlen(info.usb.serial, kUsbKeyLength));
        record->info.usb.serial = record->serial.c_str();
        break;
    case LIREX_CONNECTION_BLUETOOTH:
        record->address = info.bluetooth.address;
        record->info.bluetooth.address = record->address.c_str();
        break;
    }
    return record;
}

// Returns the transport's result unchanged. The USB open takes no key: the serial in the record
// serves to tell connections apart in the table, not to choose a device here.
int32_t OpenLink(const ConnectionRecord& record)
{
    switch (record.type) {
    case LIREX_CONNECTION_SERIAL:
        return KrOpenSerialPortByName(record.portName.c_str(), 115200);
    case LIREX_CONNECTION_USB:
        return KrOpenUsbPort();
    case LIREX_CONNECTION_BLUETOOTH:
        // The context pointer is still the caller's own; MakeRecord copies the address text but
        // not what the context points to.
        return KrOpenBTHSocket(record.address.c_str(), record.info.bluetooth.context);
    }
    return LIREX_RC_INVALID_ARG;
}

transport::LinkKind LinkKindOf(Lirex_ConnectionType type)
{
    switch (type) {
    case LIREX_CONNECTION_SERIAL:
        return transport::LinkKind::Serial;
    case LIREX_CONNECTION_USB:
        return transport::LinkKind::Usb;
    case LIREX_CONNECTION_BLUETOOTH:
        break;
    }
    // Bluetooth leaves the switch to end here, so every path returns a value. A type outside the
    // enumeration would land here too, which is why types are checked before this is called.
    return transport::LinkKind::Bluetooth;
}

// The close calls take no handle, so the type alone decides which link is closed.
int32_t CloseLink(Lirex_ConnectionType type)
{
    switch (type) {
    case LIREX_CONNECTION_SERIAL:
        return KrCloseSerialPort();
    case LIREX_CONNECTION_USB:
        return KrCloseUsbPort();
    case LIREX_CONNECTION_BLUETOOTH:
        return KrCloseBTHSocket();
    }
    return LIREX_RC_FAILURE;
}

// The connection at `index` lost its link (the module was unplugged, or a
// close failed and left it without a handler). Its link is closed and its
// record leaves the table, so that its key and its link kind can be opened
// again. The record itself is kept until the application closes its handle
// or the library closes: its address then cannot be handed out again for
// a new connection, so the old handle never stands for a live one. Caller
// holds the global lock.
void EndLostConnectionAt(CLibraryContext& context, size_t index, const char* name)
{
    auto& table = context.connections;
    // Reserving comes before any change: if the allocation throws, the table and the link are as
    // they were, and the push_back below needs no new memory.
    context.endedConnections.reserve(context.endedConnections.size() + 1);
    // The record is moved out before its slot is erased; erasing first would destroy it and free
    // the address that the old handle still holds.
    std::unique_ptr<ConnectionRecord> record = std::move(table[index]);
    // Later entries move down by one, so an index taken before this call may no longer fit.
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(index));
    // The module is gone, so the close of its port may well report a
    // failure; the slot is emptied either way.
    CloseLink(record->type);
    context.endedConnections.push_back(std::move(record));
    TraceHook("<INFO> %s: The link of the connection with this key was lost; opening it anew\n", name);
}

// Steps common to the three open exports once the arguments are checked.
LIREX_RC OpenChecked(const char* name, Lirex_ConnectionType type, const Lirex_ConnectionInfo& info,
                     void** connectionHandle)
{
    if (const LIREX_RC rc = CheckRecord(name, type, info); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // The body allocates the record, its strings and table space, all of which can throw, so it
    // runs inside RunGuarded.
    return RunGuarded(name, [&]() -> LIREX_RC {
        // Held from the lookup to the final push_back, so two opens of the same key cannot both
        // find it free.
        GlobalLock lock;
        CLibraryContext* context = LibraryContext();
        // The exports test the context without the lock, so it is read again here in case the
        // library was closed in between.
        if (!lock.owns() || context == nullptr) {
            TraceHook("<ERROR> %s :Library not initialized\n", name);
            return LIREX_RC_NOT_INITIALIZED;
        }
        std::unique_ptr<ConnectionRecord> record = MakeRecord(type, info);
        int32_t index = -1;
        // FindConnection takes the global lock a second time on this thread, so that lock has to
        // stay re-entrant.
        if (FindConnection(*record, &index) == LIREX_RC_ALREADY_OPEN) {
            // A key already in the table is refused only while its link is alive. After a lost
            // link, the old record is retired and the open goes on.
            if (!KrLinkLost(LinkKindOf(type))) {
                TraceHook("<ERROR> %s: Port already openend\n", name);
                return LIREX_RC_ALREADY_OPEN;
            }
            EndLostConnectionAt(*context, static_cast<size_t>(index), name);
        }
        // Room for the record first: once the link is open, storing it
        // must not fail.
        context->connections.reserve(context->connections.size() + 1);
        const int32_t rc = OpenLink(*record);
        // On failure the new record is destroyed on return and the caller's handle is not written.
        // A lost connection retired above stays retired.
        if (rc != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s: Error opening port\n", name);
            return rc;
        }
        *connectionHandle = record.get();
        // The handle is taken before this move, because `record` is null afterwards. The object
        // does not move, so the handle remains right when the table grows.
        context->connections.push_back(std::move(record));
        return LIREX_RC_SUCCESS;
    });
}

// The open exports of one fixed kind: their pointer check names the two
// pointers only.
LIREX_RC OpenOfKind(const char* name, void* libHandle, Lirex_ConnectionType type, const Lirex_ConnectionInfo& info,
                    void** connectionHandle)
{
    // Tested before the pointers, so a closed library is reported as such even when the arguments
    // are bad as well.
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", name);
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (libHandle == nullptr || connectionHandle == nullptr) {
        TraceHook("<ERROR> %s lib: Invalid argument: %p, %p\n", name, libHandle, static_cast<void*>(connectionHandle));
        return LIREX_RC_INVALID_ARG;
    }
    return OpenChecked(name, type, info, connectionHandle);
}

}  // namespace

bool ConnectionRecord::SameKey(const ConnectionRecord& other) const
{
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case LIREX_CONNECTION_SERIAL:
        return portName == other.portName;
    case LIREX_CONNECTION_USB:
        // compare limits both lengths to what the strings hold, so "ABC" and "ABCD" differ; only
        // characters after the hundredth are ignored.
        return serial.compare(0, kUsbKeyLength, other.serial, 0, kUsbKeyLength) == 0;
    case LIREX_CONNECTION_BLUETOOTH:
        return address == other.address;
    }
    return false;
}

int32_t FindConnection(const ConnectionRecord& record, int32_t* index)
{
    *index = -1;
    CLibraryContext* context = LibraryContext();
    if (context == nullptr) {
        return LIREX_RC_NOT_CONNECTED;
    }
    for (size_t i = 0; i < context->connections.size(); ++i) {
        if (context->connections[i]->SameKey(record)) {
            *index = static_cast<int32_t>(i);
            return LIREX_RC_ALREADY_OPEN;
        }
    }
    return LIREX_RC_NOT_CONNECTED;
}

LIREX_RC CloseConnectionAt(int32_t index)
{
    CLibraryContext* context = LibraryContext();
    if (context == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", "CloseConnection");
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (index < 0 || static_cast<size_t>(index) >= context->connections.size()) {
        return LIREX_RC_INVALID_ARG;
    }
    const ConnectionRecord& record = *context->connections[static_cast<size_t>(index)];
    // The link is closed before the record is erased, so after a failed close the handle is still
    // in the table and the close can be tried again.
    if (CloseLink(record.type) != LIREX_RC_SUCCESS) {
        TraceHook("<ERROR> %s :Error closing connection.\n", "CloseConnection");
        return LIREX_RC_FAILURE;
    }
    // Destroys the record, so the `record` reference must not be used from here on, and later
    // entries move down by one.
    context->connections.erase(context->connections.begin() + index);
    return LIREX_RC_SUCCESS;
}

extern "C" LIREX_API LIREX_RC Lirex_OpenConnection(void* libHandle, Lirex_ConnectionType type,
                                                   Lirex_ConnectionInfo info, void** connectionHandle)
{
    static const char* const kName = "Lirex_OpenConnection";
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", kName);
        return LIREX_RC_NOT_INITIALIZED;
    }
    // The type comes from the caller here, so it is checked along with the pointers before
    // OpenChecked switches on it.
    if (libHandle == nullptr || connectionHandle == nullptr || !ValidType(static_cast<int32_t>(type))) {
        TraceHook("<ERROR> %s lib: Invalid argument: %p, %d, %p\n", kName, libHandle,
                  static_cast<int>(type), static_cast<void*>(connectionHandle));
        return LIREX_RC_INVALID_ARG;
    }
    return OpenChecked(kName, type, info, connectionHandle);
}

extern "C" LIREX_API LIREX_RC Lirex_OpenConnectionRs232(void* libHandle, Lirex_SerialInfo info,
                                                        void** connectionHandle)
{
    // Only the serial member is filled; the fixed type passed along makes CheckRecord and
    // MakeRecord pick that one.
    Lirex_ConnectionInfo any{};
    any.serial = info;
    return OpenOfKind("Lirex_OpenConnectionRs232", libHandle, LIREX_CONNECTION_SERIAL, any, connectionHandle);
}

extern "C" LIREX_API LIREX_RC Lirex_OpenConnectionUsb(void* libHandle, Lirex_USBInfo info,
                                                      void** connectionHandle)
{
    Lirex_ConnectionInfo any{};
    any.usb = info;
    return OpenOfKind("Lirex_OpenConnectionUsb", libHandle, LIREX_CONNECTION_USB, any, connectionHandle);
}

extern "C" LIREX_API LIREX_RC Lirex_CloseConnection(void* connectionHandle)
{
    static const char* const kName = "Lirex_CloseConnection";
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", kName);
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr) {
        TraceHook("<ERROR> %s : Invalid parameter\n", kName);
        return LIREX_RC_INVALID_ARG;
    }
    return RunGuarded(kName, [&]() -> LIREX_RC {
        // Covers both the search and the close, because CloseConnectionAt expects its caller to
        // hold the lock and the index must still fit.
        GlobalLock lock;
        CLibraryContext* context = LibraryContext();
        if (!lock.owns() || context == nullptr) {
            TraceHook("<ERROR> %s :Library not initialized\n", kName);
            return LIREX_RC_NOT_INITIALIZED;
        }
        // Compared by address only: nothing behind an unknown handle is read.
        const auto& table = context->connections;
        const auto it = std::find_if(table.begin(), table.end(),
                                     [&](const auto& record) { return record.get() == connectionHandle; });
        if (it != table.end()) {
            return CloseConnectionAt(static_cast<int32_t>(it - table.begin()));
        }
        // A connection that ended with its link has nothing left to close
        // but its record.
        auto& ended = context->endedConnections;
        const auto gone = std::find_if(ended.begin(), ended.end(),
                                       [&](const auto& record) { return record.get() == connectionHandle; });
        if (gone != ended.end()) {
            // Frees the record and its address without a link close: that link was closed when the
            // connection was retired, and a new one of the same kind may be open by now.
            ended.erase(gone);
            return LIREX_RC_SUCCESS;
        }
        TraceHook("<ERROR> %s: Not any valid connection to close\n", kName);
        return LIREX_RC_NOT_CONNECTED;
    });
}
