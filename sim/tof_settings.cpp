/*
 * Holds the process-wide ToF settings behind a mutex; readers get a whole copy, so a later change
 * does not alter the settings they are already working with.
 */
#include "sim/tof_settings.h"

#include <mutex>

namespace lirex::sim {
namespace {

std::mutex g_mutex;
TofSettings g_settings;

}  // namespace

TofSettings tof_settings()
{
    std::lock_guard lock(g_mutex);
    return g_settings;
}

void set_tof_pulsing(const Lirex_TofPulsingConfig& config)
{
    std::lock_guard lock(g_mutex);
    g_settings.pulsing = config;
}

void set_tof_data_format(uint32_t format)
{
    std::lock_guard lock(g_mutex);
    g_settings.dataFormat = format;
}

void reset_tof_settings()
{
    std::lock_guard lock(g_mutex);
    g_settings = TofSettings{};
}

}  // namespace lirex::sim
