#pragma once

#include <utility>

#include "lirex/lirex.h"

namespace krel::toflib {

// The pipeline's temporary USB control connection: opened on construction
// (pid 4, key "1234"), closed when the scope ends on every path, also when
// the open failed; the close result is not reported.
template <typename Open, typename Close>
class ScopedControlConnection {
public:
    ScopedControlConnection(Open open, Close close, void* libHandle) : close_(std::move(close))
    {
        Lirex_USBInfo info{};
        info.pid = 4;
        info.serial = "1234";
        result_ = open(libHandle, info, &handle_);
    }
    ~ScopedControlConnection() { static_cast<void>(close_(handle_)); }
    ScopedControlConnection(const ScopedControlConnection&) = delete;
    ScopedControlConnection& operator=(const ScopedControlConnection&) = delete;

    LIREX_RC result() const { return result_; }
    void* handle() const { return handle_; }

private:
    Close close_;
    void* handle_ = nullptr;
    LIREX_RC result_ = LIREX_RC_FAILURE;
};

}  // namespace krel::toflib
