#pragma once

#include <cstdint>

#include "lirex/lirex.h"
#include "module/connection_record.h"
#include "module/registry.h"

// The connection exports keep the default module's connection table
// (module/registry.h).

// Index of the first open connection with the key of `record` (result -9),
// or -1 (result -10). Caller holds the global lock.
int32_t FindConnection(const ConnectionRecord& record, int32_t* index);

// Closes the link of the connection at `index` and removes it from the
// table; on a failed close the record stays. Caller holds the global lock.
LIREX_RC CloseConnectionAt(int32_t index);
