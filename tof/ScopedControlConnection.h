#pragma once

#include <utility>

#include "lirex/lirex.h"

namespace krel::toflib {

// The pipeline's temporary USB control connection. open() opens it (pid 4,
// key "1234") and keeps the result; once open() was called, the scope's
// end closes it on every path, also when the open failed. The close result
// is not reported. Nothing is opened by the constructor.
template <typename Open, typename Close>
class ScopedControlConnection {
public:
    ScopedControlConnection(Open open, Close close) : open_(std::move(open)), close_(std::move(close)) {}
    ~ScopedControlConnection()
    {
        if (attempted_) {
            static_cast<void>(close_(handle_));
        }
    }
    ScopedControlConnection(const ScopedControlConnection&) = delete;
    ScopedControlConnection& operator=(const ScopedControlConnection&) = delete;

    // libHandle is the library context. One open per scope.
    LIREX_RC open(void* libHandle)
    {
        if (attempted_) {
            return LIREX_RC_ALREADY_OPEN;
        }
        attempted_ = true;
        Lirex_USBInfo info{};
        info.pid = 4;
        info.serial = "1234";
        result_ = open_(libHandle, info, &handle_);
        return result_;
    }
    LIREX_RC result() const { return result_; }
    void* handle() const { return handle_; }

private:
    Open open_;
    Close close_;
    void* handle_ = nullptr;
    bool attempted_ = false;
    LIREX_RC result_ = LIREX_RC_FAILURE;
};

}  // namespace krel::toflib
