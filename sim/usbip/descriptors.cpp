/*
 * Builds the standard USB descriptors field by field, each starting with its own length and type;
 * the configuration parts append to a buffer the caller owns.
 */
#include "sim/usbip/descriptors.h"

namespace lirex::sim::usbip {

std::vector<uint8_t> device_descriptor(uint8_t device_class, uint8_t sub_class, uint8_t protocol, uint16_t vendor,
                                       uint16_t product, uint16_t release)
{
    DescriptorBytes d;
    d.u8(18).u8(1).u16(0x0200).u8(device_class).u8(sub_class).u8(protocol).u8(64);
    d.u16(vendor).u16(product).u16(release);
    d.u8(kManufacturerString).u8(kProductString).u8(kSerialString).u8(1);
    return d.take();
}

// Power is counted in units of 2 mA, so 50 stands for 100 mA. The u16(0) only reserves offsets 2
// and 3 for the total length.
void configuration_header(DescriptorBytes& d, uint8_t interfaces)
{
    // Bus powered, 100 mA.
    d.u8(9).u8(2).u16(0).u8(interfaces).u8(1).u8(0).u8(0x80).u8(50);
}

void interface_descriptor(DescriptorBytes& d, uint8_t number, uint8_t alternate, uint8_t endpoints,
                          uint8_t interface_class, uint8_t sub_class, uint8_t protocol)
{
    d.u8(9).u8(4).u8(number).u8(alternate).u8(endpoints).u8(interface_class).u8(sub_class).u8(protocol).u8(0);
}

// The two-byte packet size brings the five single bytes to the stated length of 7.
void endpoint_descriptor(DescriptorBytes& d, uint8_t address, uint8_t attributes, uint16_t max_packet,
                         uint8_t interval)
{
    d.u8(7).u8(5).u8(address).u8(attributes).u16(max_packet).u8(interval);
}

}  // namespace lirex::sim::usbip
