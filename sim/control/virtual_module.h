#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace lirex::sim {

inline constexpr size_t kCalibrationMaxBytes = 65536;
inline constexpr uint32_t kSpiDevices = 8;
inline constexpr uint32_t kSpiPeekBytes = 7;

// The module's settings other than the ToF pulsing configuration and data
// format, which live in sim/tof_settings.h because the video bridge lays out
// its frames by them.
struct ModuleSettings {
    uint32_t sensingState = 0;
    uint32_t dataInterface = 0;
    uint32_t txFall = 0;
    uint32_t txRise = 0;
    uint32_t dOutBScale = 4096;
    // SPI registers, keyed by device << 16 | address; absent registers read 0.
    std::unordered_map<uint32_t, uint8_t> spiRegisters;
    std::vector<uint8_t> calibration;
};

// The one module every face and session talks to. Commands run one at a
// time under its lock, so concurrent links never see half a change.
class VirtualModule {
public:
    VirtualModule();

    // Power-on defaults, including the ToF settings.
    void reset();

    void set_calibration(std::span<const uint8_t> blob);
    std::vector<uint8_t> calibration() const;

    // Runs f(ModuleSettings&) under the module's lock.
    template <typename F>
    auto with_settings(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_settings);
    }

private:
    mutable std::mutex m_mutex;
    ModuleSettings m_settings;
};

VirtualModule& virtual_module();

// The blob a module leaves the factory with: header with signature
// 0xFED1D708, version 2, two sections, the last a depth-correction section
// of 100 float values.
std::vector<uint8_t> factory_calibration();

ModuleSettings power_on_settings();

uint8_t spi_register(const ModuleSettings& settings, uint32_t device, uint32_t address);
// Registers beyond address 0xFFFF do not exist; writes to them are lost.
void set_spi_register(ModuleSettings& settings, uint32_t device, uint32_t address, uint8_t value);

}  // namespace lirex::sim
