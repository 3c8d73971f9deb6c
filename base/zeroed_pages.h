#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace krel {

// A fixed-size array of zeros from pages of their own. The kernel hands
// out an untouched page as zeros at its first use, so an object holding
// megabytes of tables or buffers costs nothing at construction, and only
// the pages a session writes (or reads) are ever faulted in. For plain
// values only: the memory is never constructed, just zero.
template <typename T>
class ZeroedPages {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit ZeroedPages(size_t count) : count_(count)
    {
        if (count_ == 0) {
            return;
        }
        void* pages = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<T*>(pages);
    }
    ~ZeroedPages()
    {
        if (data_ != nullptr) {
            munmap(data_, bytes());
        }
    }
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;
    ZeroedPages(ZeroedPages&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0))
    {
    }
    ZeroedPages& operator=(ZeroedPages&& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(count_, other.count_);
        return *this;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return count_; }
    size_t bytes() const { return count_ * sizeof(T); }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
};

}  // namespace krel
