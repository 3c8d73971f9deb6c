#pragma once

#include <cstdint>
#include <string>

#include "lirex/lirex.h"

// The object behind a connection handle. It keeps its own copy of the key
// text, so the application's strings need not outlive the open.
struct ConnectionRecord {
    Lirex_ConnectionType type = LIREX_CONNECTION_SERIAL;
    Lirex_ConnectionInfo info{};  // the caller's record; its text pointers point into the copies below
    std::string portName;         // serial
    std::string serial;           // USB key, at most 100 characters
    std::wstring address;         // Bluetooth

    // Same type and same key: the whole serial port name, the first 100
    // characters of the USB key, or the whole Bluetooth address.
    bool SameKey(const ConnectionRecord& other) const;
};

// Index of the first open connection with the key of `record` (result -9),
// or -1 (result -10). Takes the global lock.
int32_t FindConnection(const ConnectionRecord& record, int32_t* index);

// Whether `handle` is a connection that lost its link and was then opened
// anew under its key: the old handle stays valid for Lirex_CloseConnection,
// and its commands end with -10 instead of travelling over the new link.
// Takes the global lock.
bool ConnectionEnded(const void* handle);

// Closes the link of the connection at `index` and removes it from the
// table; on a failed close the record stays. Caller holds the global lock.
LIREX_RC CloseConnectionAt(int32_t index);
