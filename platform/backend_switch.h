#pragma once

#include <atomic>

namespace lirex::platform {

// The explicit switch of one backend seam: which backend new ports use.
// Nothing selected means the real one.
template <typename Backend>
class BackendSwitch {
public:
    Backend& current(Backend& real) const
    {
        Backend* selected = m_selected.load(std::memory_order_acquire);
        return selected != nullptr ? *selected : real;
    }
    void select(Backend* backend) { m_selected.store(backend, std::memory_order_release); }

private:
    std::atomic<Backend*> m_selected{nullptr};
};

}  // namespace lirex::platform
