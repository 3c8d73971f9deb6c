#pragma once

#include <cstdint>

#include "lirex/lirex.h"

namespace lirex::test {

// Sets the process-wide reply drain for the lifetime of the object and
// puts the library's default back afterwards. Tests against the virtual
// module use the short drain unless they are about the drain.
class ScopedReplyDrain {
public:
    explicit ScopedReplyDrain(uint32_t milliseconds = 0) { Lirex_SetReplyDrain(milliseconds); }
    ~ScopedReplyDrain() { Lirex_SetReplyDrain(1000); }
    ScopedReplyDrain(const ScopedReplyDrain&) = delete;
    ScopedReplyDrain& operator=(const ScopedReplyDrain&) = delete;
};

}  // namespace lirex::test
