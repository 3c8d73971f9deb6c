#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/fd/functionfs_face.h"
#include "support/configfs_gadget.h"

namespace lirex::guest {

// The module's bulk face as a real USB device: a gadget with one FunctionFS
// function served by the virtual module. Built in the order the kernel
// needs (function, mount, descriptors, bind) and taken down in reverse.
class FfsGadget {
public:
    FfsGadget(unsigned vendor, unsigned product, const std::string& serial)
        : m_gadget("lirex_bulk", vendor, product, serial) {
        m_gadget.addFunction("ffs.lirex");
        ::mkdir(kMount, 0755);
        if (::mount("lirex", kMount, "functionfs", 0, nullptr) != 0)
            throw std::runtime_error("mount functionfs failed");
        m_mounted = true;
        int32_t rc = 0;
        m_face = lirex::sim::FunctionFsFace::start(kMount, &rc);
        if (!m_face) throw std::runtime_error("FunctionFS face did not start: " + std::to_string(rc));
        bind();
    }
    ~FfsGadget() {
        try {
            m_gadget.unbind();
        } catch (...) {
        }
        m_face.reset();
        if (m_mounted) ::umount(kMount);
    }

    // Binds and waits until the host side has configured the function.
    void bind() {
        m_gadget.bind();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_face->enabled()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the host did not enable the bulk function");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void unbind() { m_gadget.unbind(); }
    lirex::sim::FunctionFsFace& face() { return *m_face; }

private:
    static constexpr const char* kMount = "/dev/ffs-lirex";
    ConfigfsGadget m_gadget;
    bool m_mounted = false;
    std::unique_ptr<lirex::sim::FunctionFsFace> m_face;
};

}  // namespace lirex::guest
