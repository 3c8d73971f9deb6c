#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace lirex::mcap {

// The result of a writer or reader call: success, or a sentence saying
// what went wrong. The MCAP classes report every failure this way and let
// no exception out, so C exports can call them directly.
class Status {
public:
    Status() = default;
    static Status error(std::string message) { return Status(std::move(message)); }

    bool ok() const { return message_.empty(); }
    explicit operator bool() const { return ok(); }
    const std::string& message() const { return message_; }

private:
    explicit Status(std::string message) : message_(message.empty() ? "failed" : std::move(message)) {}
    std::string message_;
};

// Runs a writer or reader body and turns what it throws into a Status.
template <typename Body>
Status guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Status::error("out of memory");
    } catch (const std::exception& e) {
        return Status::error(e.what());
    }
}

}  // namespace lirex::mcap
