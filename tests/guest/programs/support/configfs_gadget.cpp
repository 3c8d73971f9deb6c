/*
 * Composes a USB gadget by making directories, writing attribute files and linking functions under
 * configfs, and records what it made so that it can be taken apart again. The constructor lays
 * down the ids, strings and one configuration; functions are added next, and bind() then hands the
 * gadget to a controller by writing the controller's name to the UDC file. Errors are thrown with
 * the failing path, except during removal, which prints them and carries on. Two free helpers wait
 * for device nodes and find them through sysfs.
 */
#include "support/configfs_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace lirex::guest {
namespace {

const char* const kGadgetRoot = "/sys/kernel/config/usb_gadget/";

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

void writeFile(const std::string& path, const void* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open", path, errno);
    ssize_t n = ::write(fd, data, size);
    // Saved at once because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    // An attribute takes its value in a single write, so a short write is a failure, not something
    // to continue. It sets no errno, hence EIO.
    if (n < 0 || static_cast<size_t>(n) != size) fail("write", path, n < 0 ? err : EIO);
}

void writeText(const std::string& path, const std::string& value) {
    writeFile(path, value.data(), value.size());
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

unsigned readHex(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    // An unreadable file gives a value that no 16-bit USB id can equal, so the lookup simply does
    // not match.
    if (!(in >> text)) return ~0u;
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

ConfigfsGadget::ConfigfsGadget(std::string name, unsigned vendor, unsigned product,
                               std::string serial)
    : m_path(kGadgetRoot + name) {
    // The destructor does not run when a constructor throws, so the directories made so far have
    // to be removed here.
    try {
        makeDir(m_path);
        writeText(m_path + "/idVendor", hex(vendor));
        writeText(m_path + "/idProduct", hex(product));
        writeText(m_path + "/bcdUSB", "0x0200");
        makeDir(m_path + "/strings/0x409");
        writeText(m_path + "/strings/0x409/serialnumber", serial);
        writeText(m_path + "/strings/0x409/manufacturer", "lirex guest tier");
        writeText(m_path + "/strings/0x409/product", name);
        makeDir(m_path + "/configs/c.1");
        makeDir(m_path + "/configs/c.1/strings/0x409");
        writeText(m_path + "/configs/c.1/strings/0x409/configuration", "c1");
        writeText(m_path + "/configs/c.1/MaxPower", "100");
    } catch (...) {
        remove();
        throw;
    }
}

ConfigfsGadget::~ConfigfsGadget() { remove(); }

void ConfigfsGadget::makeDir(const std::string& path) {
    // An existing directory is an error too. It is not recorded, so remove() leaves alone what
    // this object did not make.
    if (::mkdir(path.c_str(), 0755) != 0) fail("mkdir", path, errno);
    m_dirs.push_back(path);
}

void ConfigfsGadget::addFunction(const std::string& function,
                                 const std::vector<Attribute>& attributes) {
    std::string dir = m_path + "/functions/" + function;
    makeDir(dir);
    for (const auto& a : attributes) writeText(dir + "/" + a.name, a.value);
    std::string link = m_path + "/configs/c.1/" + function;
    // The link is what puts the function into the configuration; it is recorded only once it
    // exists.
    if (::symlink(dir.c_str(), link.c_str()) != 0) fail("symlink", link, errno);
    m_links.push_back(link);
}

void ConfigfsGadget::writeFunctionAttribute(const std::string& function, const std::string& name,
                                            const std::vector<unsigned char>& value) {
    writeFile(m_path + "/functions/" + function + "/" + name, value.data(), value.size());
}

void ConfigfsGadget::bind(const std::string& udc) {
    std::string controller = udc;
    if (controller.empty()) {
        DIR* d = ::opendir("/sys/class/udc");
        if (!d) fail("opendir", "/sys/class/udc", errno);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                controller = e->d_name;
                break;
            }
        }
        ::closedir(d);
        if (controller.empty()) fail("no UDC in", "/sys/class/udc", ENODEV);
    }
    writeText(m_path + "/UDC", controller);
    // Set only after the write succeeded, so a refused bind leaves the object unbound and unbind()
    // has nothing to do.
    m_udc = controller;
}

void ConfigfsGadget::unbind() {
    if (m_udc.empty()) return;
    // The kernel wants a newline or empty string here; a lone "\n" unbinds.
    writeText(m_path + "/UDC", "\n");
    m_udc.clear();
}

void ConfigfsGadget::remove() noexcept {
    try {
        unbind();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gadget: %s\n", e.what());
    }
    // Links go first: configfs refuses to remove a function that a configuration still links to.
    for (auto it = m_links.rbegin(); it != m_links.rend(); ++it) ::unlink(it->c_str());
    m_links.clear();
    // Reverse order takes children before parents, such as configs/c.1/strings/0x409 before
    // configs/c.1. The attribute files need no unlinking, as configfs drops them with their
    // directory.
    for (auto it = m_dirs.rbegin(); it != m_dirs.rend(); ++it) {
        if (::rmdir(it->c_str()) != 0)
            std::fprintf(stderr, "gadget: rmdir %s: %s\n", it->c_str(), std::strerror(errno));
    }
    m_dirs.clear();
}

bool waitForPath(const std::string& path, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat st;
    // The path is tested before the deadline, so one that already exists gives true even with a
    // limit of zero.
    while (::stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string findUsbNode(const std::string& sysClass, unsigned vendor, unsigned product) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/" + sysClass, ec)) {
        // Resolves the link into the real device tree, where the parents can be walked. Entries
        // without a device, such as virtual terminals, fail here and are skipped.
        fs::path device = fs::canonical(entry.path() / "device", ec);
        if (ec) continue;
        for (fs::path p = device; p.has_relative_path(); p = p.parent_path()) {
            if (fs::exists(p / "idVendor", ec)) {
                if (readHex(p / "idVendor") == vendor && readHex(p / "idProduct") == product)
                    return "/dev/" + entry.path().filename().string();
                // The nearest ancestor with ids is the USB device itself. Walking on would reach
                // the hub above it, which has ids of its own.
                break;
            }
        }
    }
    return "";
}

}  // namespace lirex::guest
