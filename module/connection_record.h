#pragma once

#include <string>

#include "lirex/lirex.h"

// The object behind a connection handle of the connection exports. It
// keeps its own copy of the key text, so the application's strings need
// not outlive the open.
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
