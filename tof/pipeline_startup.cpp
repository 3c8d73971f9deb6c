#include "tof/pipeline_startup.h"

#include <algorithm>
#include <vector>

#include "tof/TofFramePipeline.h"

namespace krel::toflib {
namespace {

constexpr uint32_t kCalibrationCapacity = 65'536;

}  // namespace

LIREX_RC read_calibration(TofFramePipeline& pipeline)
{
    const ControlLink& control = pipeline.control();
    std::vector<uint8_t> blob(kCalibrationCapacity, 0);
    uint32_t size = 0;
    const LIREX_RC rc = control.get_cal_data(pipeline.channel(), &size, blob.data());
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    pipeline.load_calibration(blob.data(), std::min(size, kCalibrationCapacity));
    return LIREX_RC_SUCCESS;
}

LIREX_RC read_startup_info(TofFramePipeline& pipeline)
{
    // The module's settings are read and applied as one step, so that a
    // pulsing configuration sent meanwhile by another thread is not undone.
    const auto configuring = pipeline.lock_configuration();
    const ControlLink& control = pipeline.control();
    Lirex_TofPulsingConfig config{};
    LIREX_RC rc = control.get_pulsing_config(pipeline.channel(), &config, 0);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // A layout the pipeline refuses does not stop the data format from
    // being read: the reference table and correction set still follow it.
    const LIREX_RC layout_rc = pipeline.apply_pulsing_config(config);
    if (layout_rc != LIREX_RC_SUCCESS) {
        pipeline.note_refused_module_layout();
    }
    uint32_t format = 0;
    rc = control.get_data_format(pipeline.channel(), &format, 0);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    rc = pipeline.apply_data_format(format);
    return rc != LIREX_RC_SUCCESS ? rc : layout_rc;
}

}  // namespace krel::toflib
