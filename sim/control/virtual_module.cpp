#include "sim/control/virtual_module.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/tof_settings.h"

namespace lirex::sim {
namespace {

constexpr uint32_t kCalibrationSignature = 0xFED1D708;
constexpr uint8_t kCalibrationVersion = 2;
constexpr uint32_t kDepthCorrectionKind = 5;
constexpr uint32_t kDepthCorrectionValues = 100;
constexpr size_t kHeaderBytes = 24;
constexpr size_t kDescriptorBytes = 20;

// Device 4 register 27: software interleave off, interleave factor 4.
constexpr uint32_t kInterleaveDevice = 4;
constexpr uint32_t kInterleaveAddress = 27;
constexpr uint8_t kInterleaveDefault = 0x02;

// The device sits above the low 16 bits, so device 4, address 27 gives 0x0004001B. Masking keeps a
// large address from changing the device part.
uint32_t spi_key(uint32_t device, uint32_t address) { return device << 16 | (address & 0xFFFF); }

// Writes low byte first into existing space; out must already reach offset + 4.
void put_u32(std::vector<uint8_t>& out, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::vector<uint8_t> factory_calibration()
{
    struct Section {
        uint32_t kind;
        uint32_t length;
    };
    // A first section the host does not interpret, then the depth corrections.
    const Section sections[] = {{1, 0}, {kDepthCorrectionKind, 4 * kDepthCorrectionValues}};
    const size_t count = std::size(sections);
    // Two descriptors put the data at 24 + 2 * 20 = 64, and the blob is 464 bytes long. The first
    // section has length 0, so the corrections start right there.
    const size_t dataStart = kHeaderBytes + kDescriptorBytes * count;
    std::vector<uint8_t> blob(dataStart + 4 * kDepthCorrectionValues, 0);

    put_u32(blob, 0, kCalibrationSignature);
    blob[4] = kCalibrationVersion;
    put_u32(blob, 8, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        put_u32(blob, kHeaderBytes + kDescriptorBytes * i, sections[i].kind);
        put_u32(blob, kHeaderBytes + kDescriptorBytes * i + 4, sections[i].length);
    }
    for (uint32_t i = 0; i < kDepthCorrectionValues; ++i) {
        const float correction = static_cast<float>(i) * 0.1f;  // 0.0 .. 9.9
        uint32_t bits;
        // Copies the float's bit pattern, where a cast would convert the value. Entry 10 is 1.0,
        // stored at offset 104 as 00 00 80 3f.
        std::memcpy(&bits, &correction, sizeof bits);
        put_u32(blob, dataStart + 4 * i, bits);
    }
    return blob;
}

ModuleSettings power_on_settings()
{
    ModuleSettings settings;
    settings.spiRegisters[spi_key(kInterleaveDevice, kInterleaveAddress)] = kInterleaveDefault;
    settings.calibration = factory_calibration();
    return settings;
}

uint8_t spi_register(const ModuleSettings& settings, uint32_t device, uint32_t address)
{
    // Without this test the mask in spi_key() would make address 0x1001B read register 27.
    if (address > 0xFFFF) {
        return 0;
    }
    const auto found = settings.spiRegisters.find(spi_key(device, address));
    return found == settings.spiRegisters.end() ? 0 : found->second;
}

void set_spi_register(ModuleSettings& settings, uint32_t device, uint32_t address, uint8_t value)
{
    if (address <= 0xFFFF) {
        settings.spiRegisters[spi_key(device, address)] = value;
    }
}

VirtualModule::VirtualModule(uint32_t number)
    : m_number(number), m_serial(module_serial(number)), m_settings(power_on_settings())
{
}

void VirtualModule::reset()
{
    {
        std::lock_guard lock(m_mutex);
        m_settings = power_on_settings();
    }
    std::lock_guard lock(m_tofMutex);
    m_tof = TofSettings{};
}

TofSettings VirtualModule::tof() const
{
    std::lock_guard lock(m_tofMutex);
    return m_tof;
}

void VirtualModule::set_tof_pulsing(const Lirex_TofPulsingConfig& config)
{
    std::lock_guard lock(m_tofMutex);
    m_tof.pulsing = config;
}

void VirtualModule::set_tof_data_format(uint32_t format)
{
    std::lock_guard lock(m_tofMutex);
    m_tof.dataFormat = format;
}

void VirtualModule::set_calibration(std::span<const uint8_t> blob)
{
    std::lock_guard lock(m_mutex);
    m_settings.calibration.assign(blob.begin(), blob.end());
}

std::vector<uint8_t> VirtualModule::calibration() const
{
    std::lock_guard lock(m_mutex);
    return m_settings.calibration;
}

namespace {

std::atomic<uint32_t> g_installed{1};

}  // namespace

std::string module_serial(uint32_t number)
{
    char text[16];
    std::snprintf(text, sizeof text, "LXV-%04u", static_cast<unsigned>(number % 10000));
    return text;
}

VirtualModule& module_at(uint32_t index)
{
    // Never destroyed: faces built on a module may still be closed by the
    // library's unload-time cleanup after other statics have gone.
    static std::array<VirtualModule*, kMaxModules>& modules = *[] {
        auto* all = new std::array<VirtualModule*, kMaxModules>();
        for (uint32_t i = 0; i < kMaxModules; ++i) {
            (*all)[i] = new VirtualModule(i + 1);
        }
        return all;
    }();
    return *modules[index < kMaxModules ? index : 0];
}

VirtualModule& virtual_module() { return module_at(0); }

uint32_t installed_modules() { return g_installed.load(); }

void set_installed_modules(uint32_t count)
{
    g_installed.store(count < 1 ? 1 : count > kMaxModules ? kMaxModules : count);
}

VirtualModule* find_installed_module(std::string_view serial)
{
    const uint32_t count = installed_modules();
    for (uint32_t i = 0; i < count; ++i) {
        if (module_at(i).serial() == serial) {
            return &module_at(i);
        }
    }
    return nullptr;
}

}  // namespace lirex::sim
