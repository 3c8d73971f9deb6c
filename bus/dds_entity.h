#pragma once

#include <dds/dds.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace lirex::bus {

// A failure of the bus: what failed, with the DDS result where there is one.
class BusError : public std::runtime_error {
public:
    explicit BusError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void throw_dds(const std::string& what, dds_return_t rc)
{
    throw BusError(what + ": " + dds_strretcode(rc));
}

// Owns one DDS entity (participant, topic, writer, reader, waitset, ...);
// deleting it deletes the entities it created. What it was made in (a
// domain, for a participant) can be kept alive until it is gone.
class DdsEntity {
public:
    DdsEntity() = default;
    // Takes a handle that dds_create_* returned; a negative one is an error.
    DdsEntity(dds_entity_t handle, const std::string& what, std::shared_ptr<const void> keeps = nullptr)
        : handle_(handle), keeps_(std::move(keeps))
    {
        if (handle < 0) {
            handle_ = 0;
            throw_dds(what, handle);
        }
    }
    ~DdsEntity() { reset(); }
    DdsEntity(DdsEntity&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), keeps_(std::move(other.keeps_))
    {
    }
    DdsEntity& operator=(DdsEntity&& other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, 0);
            keeps_ = std::move(other.keeps_);
        }
        return *this;
    }
    DdsEntity(const DdsEntity&) = delete;
    DdsEntity& operator=(const DdsEntity&) = delete;

    dds_entity_t get() const { return handle_; }
    void reset() noexcept
    {
        if (handle_ > 0) {
            dds_delete(handle_);
        }
        handle_ = 0;
        keeps_.reset();
    }

private:
    dds_entity_t handle_ = 0;
    std::shared_ptr<const void> keeps_;
};

struct QosDeleter {
    void operator()(dds_qos_t* q) const noexcept { dds_delete_qos(q); }
};
using DdsQos = std::unique_ptr<dds_qos_t, QosDeleter>;

}  // namespace lirex::bus
