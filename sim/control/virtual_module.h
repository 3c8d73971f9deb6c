#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/control/faults.h"
#include "sim/tof_settings.h"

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

// One virtual module: its settings, ToF settings and faults, and who it is
// (its number from 1 and its serial number). Every face and session of the
// module talks to it; commands run one at a time under its lock, so
// concurrent links never see half a change. The video bridge keeps its own
// per-module state (sim/video/).
class VirtualModule {
public:
    explicit VirtualModule(uint32_t number);

    VirtualModule(const VirtualModule&) = delete;
    VirtualModule& operator=(const VirtualModule&) = delete;

    uint32_t number() const { return m_number; }
    // "LXV-0001" for module 1; the same string on every face.
    const std::string& serial() const { return m_serial; }
    // The USB port the module's faces sit on: bus 1, port number().
    uint8_t usb_bus() const { return 1; }
    uint8_t usb_port() const { return static_cast<uint8_t>(m_number); }
    // The same as sysfs names it: "1-k".
    std::string usb_port_path() const { return "1-" + std::to_string(m_number); }

    // Power-on defaults, including the ToF settings (not the faults).
    void reset();

    TofSettings tof() const;
    void set_tof_pulsing(const Lirex_TofPulsingConfig& config);
    void set_tof_data_format(uint32_t format);

    ModuleFaults& faults() { return m_faults; }
    const ModuleFaults& faults() const { return m_faults; }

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
    const uint32_t m_number;
    const std::string m_serial;
    mutable std::mutex m_mutex;
    ModuleSettings m_settings;
    // Its own lock: the bridge reads it for every frame it renders.
    mutable std::mutex m_tofMutex;
    TofSettings m_tof;
    ModuleFaults m_faults;
};

// How many modules a process can hold at once.
inline constexpr uint32_t kMaxModules = 8;

// Every module exists for the whole process (faces and sessions keep
// references); LirexSim_InstallModules only chooses how many the in-process
// faces list. index from 0.
VirtualModule& module_at(uint32_t index);
// The first module: the one the serial and Bluetooth faces serve and the
// exports without a serial number act on.
VirtualModule& virtual_module();

// 1 until LirexSim_InstallModules says otherwise.
uint32_t installed_modules();
void set_installed_modules(uint32_t count);
// The installed module with that serial number, or null.
VirtualModule* find_installed_module(std::string_view serial);

// "LXV-000k" for module k.
std::string module_serial(uint32_t number);

// The blob a module leaves the factory with: header with signature
// 0xFED1D708, version 2, two sections, the last a depth-correction section
// of 100 float values.
std::vector<uint8_t> factory_calibration();

ModuleSettings power_on_settings();

uint8_t spi_register(const ModuleSettings& settings, uint32_t device, uint32_t address);
// Registers beyond address 0xFFFF do not exist; writes to them are lost.
void set_spi_register(ModuleSettings& settings, uint32_t device, uint32_t address, uint8_t value);

}  // namespace lirex::sim
