#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lirex::sim::usbip {

// Little helpers that lay out USB descriptors byte by byte.
class DescriptorBytes {
public:
    DescriptorBytes& u8(uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    DescriptorBytes& u16(uint16_t v)
    {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    DescriptorBytes& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    DescriptorBytes& raw(std::initializer_list<uint8_t> v)
    {
        bytes_.insert(bytes_.end(), v);
        return *this;
    }
    DescriptorBytes& raw(const uint8_t* data, size_t size)
    {
        bytes_.insert(bytes_.end(), data, data + size);
        return *this;
    }
    size_t size() const { return bytes_.size(); }
    // Writes a little-endian 16-bit value at offset (for total lengths
    // known only at the end).
    void patch16(size_t offset, uint16_t v)
    {
        bytes_[offset] = static_cast<uint8_t>(v);
        bytes_[offset + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// A device descriptor for USB 2.0 high speed.
std::vector<uint8_t> device_descriptor(uint8_t device_class, uint8_t sub_class, uint8_t protocol, uint16_t vendor,
                                       uint16_t product, uint16_t release);

// The configuration header; the caller patches its total length (offset 2)
// once the interfaces follow.
void configuration_header(DescriptorBytes& d, uint8_t interfaces);
void interface_descriptor(DescriptorBytes& d, uint8_t number, uint8_t alternate, uint8_t endpoints,
                          uint8_t interface_class, uint8_t sub_class, uint8_t protocol);
void endpoint_descriptor(DescriptorBytes& d, uint8_t address, uint8_t attributes, uint16_t max_packet,
                         uint8_t interval);

// String indexes every face of the module uses.
inline constexpr uint8_t kManufacturerString = 1;
inline constexpr uint8_t kProductString = 2;
inline constexpr uint8_t kSerialString = 3;

}  // namespace lirex::sim::usbip
