/*
 * Reads the module's calibration, pulsing configuration and data format over a short-lived control
 * connection and hands them to the pipeline. Both functions take the control functions from the
 * pipeline itself and open their own connection, so neither depends on the other having run.
 */
#include "tof/pipeline_startup.h"

#include <algorithm>
#include <vector>

#include "tof/ScopedControlConnection.h"
#include "tof/TofFramePipeline.h"

namespace krel::toflib {
namespace {

constexpr uint32_t kCalibrationCapacity = 65'536;

auto control_connection(const ControlLink& control)
{
    return ScopedControlConnection(control.open_usb, control.close);
}

}  // namespace

LIREX_RC read_calibration(TofFramePipeline& pipeline, void* libHandle)
{
    const ControlLink& control = pipeline.control();
    auto connection = control_connection(control);
    if (connection.open(libHandle) != LIREX_RC_SUCCESS) {
        // Whatever code the open gave, the caller sees this one, which sets a link failure apart
        // from a failed read.
        return LIREX_RC_CONTROL_LINK_FAILED;
    }
    std::vector<uint8_t> blob(kCalibrationCapacity, 0);
    uint32_t size = 0;
    const LIREX_RC rc = control.get_cal_data(connection.handle(), &size, blob.data());
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // The size is reported by the read, so it is limited to the buffer: 70,000 would be passed on
    // as 65,536.
    pipeline.load_calibration(blob.data(), std::min(size, kCalibrationCapacity));
    return LIREX_RC_SUCCESS;
}

LIREX_RC read_startup_info(TofFramePipeline& pipeline, void* libHandle)
{
    // The module's settings are read and applied as one step, so that a
    // pulsing configuration sent meanwhile by another thread is not undone.
    const auto configuring = pipeline.lock_configuration();
    const ControlLink& control = pipeline.control();
    // Declared after the configuration lock and so destroyed before it: the connection is closed
    // while the lock is still held.
    auto connection = control_connection(control);
    if (connection.open(libHandle) != LIREX_RC_SUCCESS) {
        return LIREX_RC_CONTROL_LINK_FAILED;
    }
    Lirex_TofPulsingConfig config{};
    LIREX_RC rc = control.get_pulsing_config(connection.handle(), &config, 0);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    rc = pipeline.apply_pulsing_config(connection.handle(), config);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    uint32_t format = 0;
    rc = control.get_data_format(connection.handle(), &format, 0);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    return pipeline.apply_data_format(format);
}

}  // namespace krel::toflib
