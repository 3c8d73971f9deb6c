#pragma once

#include <cstdint>
#include <string>

#include "lirex/lirex.h"

namespace lirexctl {

// One module opened by its serial number, streaming in a preset until the
// object ends: what stream and publish run once per --module when several
// are given. Throws ToolError when the module does not open or its stream
// does not start.
class ModuleStream {
public:
    ModuleStream(void* library, const std::string& serial, uint32_t preset);
    ~ModuleStream();
    ModuleStream(const ModuleStream&) = delete;
    ModuleStream& operator=(const ModuleStream&) = delete;

    const std::string& serial() const { return serial_; }
    Lirex_Module* module() const { return module_; }
    // The handle Lirex_AcquireFrame takes this module's frames with.
    void* connection() const { return connection_; }
    const Lirex_PulsingInfo& layout() const { return layout_; }

private:
    std::string serial_;
    Lirex_Module* module_ = nullptr;
    void* connection_ = nullptr;
    Lirex_PulsingInfo layout_{};
};


}  // namespace lirexctl
