#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lirex::guest {

// One USB gadget composed in configfs (libcomposite) on a dummy_hcd
// controller: the same kernel then enumerates it on its host side. The
// object owns the configfs directories it made; the destructor unbinds the
// gadget and removes them in reverse order, so a failed test leaves no
// gadget behind for the next one in the same guest.
class ConfigfsGadget {
public:
    struct Attribute {
        std::string name;
        std::string value;
    };

    // Creates the gadget directory with the device ids and one
    // configuration. Throws std::runtime_error with the failing path.
    ConfigfsGadget(std::string name, unsigned vendor, unsigned product, std::string serial);
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // Adds a function ("acm.gs0", "hid.usb0", "ffs.lirex") with its
    // attributes, written before it is linked into the configuration.
    void addFunction(const std::string& function, const std::vector<Attribute>& attributes = {});
    // Writes a binary attribute (a HID report descriptor).
    void writeFunctionAttribute(const std::string& function, const std::string& name,
                                const std::vector<unsigned char>& value);

    // Binds to the first UDC (dummy_udc.0 unless given); the host side
    // enumerates the device shortly after.
    void bind(const std::string& udc = "");
    void unbind();
    bool bound() const { return !m_udc.empty(); }

    const std::string& path() const { return m_path; }

private:
    void makeDir(const std::string& path);
    void remove() noexcept;

    std::string m_path;
    std::string m_udc;
    std::vector<std::string> m_dirs;   // made, in creation order
    std::vector<std::string> m_links;  // function links in the configuration
};

// Waits until path exists (a device node that the kernel creates after
// enumeration); true when it appeared within the limit.
bool waitForPath(const std::string& path, std::chrono::milliseconds limit);

// First /dev entry whose name starts with prefix and whose sysfs device
// lies below a USB device with these ids ("" when none): finds the host
// side of a gadget, such as the ttyACM or hidraw node.
std::string findUsbNode(const std::string& sysClass, unsigned vendor, unsigned product);

}  // namespace lirex::guest
