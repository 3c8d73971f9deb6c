#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace lirex::sim {

// The faults one virtual module injects, set with LirexSim_SetFault or
// LirexSim_ModuleSetFault (kinds from lirex/lirex_sim.h). Every face and
// session of that module reads them, so a fault set once applies to
// whichever link the host uses. Every member is thread-safe.
class ModuleFaults {
public:
    // Stores value for kind; LIREX_SIM_FAULT_NONE clears every fault. Returns
    // 0, or -6 for an unknown kind or a value the kind cannot take (negative
    // milliseconds, piece sizes or counts; an oversized payload beyond the
    // long header's 1,048,575 bytes).
    int32_t set(int32_t kind, int32_t value);
    void clear();

    // Current value of a kind (0 when off or unknown).
    int32_t value(int32_t kind) const;

    // The late reply applies to one reply only: returns its delay in ms and
    // turns the fault off, or 0 when it is off.
    int32_t take_late_reply_ms();

    // Counts one command towards the link-loss fault. Returns true for the
    // command after whose reply the link drops; the fault is then off again.
    bool count_command_for_link_loss();

    // Absent faces, read by the link faces and the video bridge.
    bool bulk_face_absent() const;
    bool hid_face_absent() const;
    bool bt_radio_absent() const;
    bool video_bridge_absent() const;

private:
    static constexpr int32_t kKinds = 19;
    std::array<std::atomic<int32_t>, kKinds> m_values{};
};

// The same for the first module, which the single-module exports and
// the faces that exist once (serial, Bluetooth) serve.
int32_t set_fault(int32_t kind, int32_t value);
void clear_faults();
int32_t fault_value(int32_t kind);
bool bulk_face_absent();
bool hid_face_absent();
bool bt_radio_absent();
bool video_bridge_absent();

}  // namespace lirex::sim
