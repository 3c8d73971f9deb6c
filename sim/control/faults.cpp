/*
 * Holds one number per fault kind in an array indexed by the kind itself, so links on several
 * threads can read, consume and count faults without a lock. Values enter through
 * ModuleFaults::set, which checks kind and value before it indexes the array. The free functions
 * forward to the faults of the module that virtual_module() returns.
 */
#include "sim/control/faults.h"

#include "lirex/lirex_sim.h"
#include "sim/control/virtual_module.h"

namespace lirex::sim {
namespace {

constexpr int32_t kFirstKind = LIREX_SIM_FAULT_NACK;
constexpr int32_t kLastKind = LIREX_SIM_FAULT_NO_VIDEO_BRIDGE;
constexpr int32_t kLongHeaderMaxPayload = 0xFFFFF;

bool known_kind(int32_t kind) { return kind >= kFirstKind && kind <= kLastKind; }

bool value_fits(int32_t kind, int32_t value)
{
    switch (kind) {
    case LIREX_SIM_FAULT_DELAY_MS:
    case LIREX_SIM_FAULT_LATE_REPLY_MS:
    case LIREX_SIM_FAULT_SPLIT_REPLY:
    case LIREX_SIM_FAULT_GARBAGE:
    case LIREX_SIM_FAULT_LINK_LOSS:
        return value >= 0;
    case LIREX_SIM_FAULT_OVERSIZED_REPLY:
        return value >= 0 && value <= kLongHeaderMaxPayload;
    // The remaining kinds take any int32_t, negative ones included.
    default:
        return true;
    }
}

}  // namespace

// A kind is used directly as an index into m_values, so the last kind must stay below that array's
// length; change this 19 together with kKinds.
static_assert(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE < 19, "ModuleFaults holds every kind");

int32_t ModuleFaults::set(int32_t kind, int32_t value)
{
    if (kind == LIREX_SIM_FAULT_NONE) {
        clear();
        return 0;
    }
    if (!known_kind(kind) || !value_fits(kind, value)) {
        return LIREX_RC_INVALID_ARG;
    }
    m_values[kind].store(value);
    return 0;
}

void ModuleFaults::clear()
{
    // Each slot is zeroed on its own, so a concurrent reader can see some faults off and others
    // still on.
    for (auto& fault : m_values) {
        fault.store(0);
    }
}

int32_t ModuleFaults::value(int32_t kind) const { return known_kind(kind) ? m_values[kind].load() : 0; }

// One exchange both reads and zeroes the slot, so two sessions replying at once cannot both take
// the delay.
int32_t ModuleFaults::take_late_reply_ms() { return m_values[LIREX_SIM_FAULT_LATE_REPLY_MS].exchange(0); }

bool ModuleFaults::count_command_for_link_loss()
{
    auto& remaining = m_values[LIREX_SIM_FAULT_LINK_LOSS];
    int32_t current = remaining.load();
    // Several links may count at once: exactly one command sees the count
    // reach zero.
    while (current > 0) {
        // A failed exchange reloads current and the loop tries again. With the fault set to 3,
        // successive commands get false, false, true, and the slot is back at 0.
        if (remaining.compare_exchange_weak(current, current - 1)) {
            return current == 1;
        }
    }
    return false;
}

bool ModuleFaults::bulk_face_absent() const { return value(LIREX_SIM_FAULT_NO_BULK_FACE) != 0; }
bool ModuleFaults::hid_face_absent() const { return value(LIREX_SIM_FAULT_NO_HID_FACE) != 0; }
bool ModuleFaults::bt_radio_absent() const { return value(LIREX_SIM_FAULT_NO_BT_RADIO) != 0; }
bool ModuleFaults::video_bridge_absent() const { return value(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE) != 0; }

int32_t set_fault(int32_t kind, int32_t value) { return virtual_module().faults().set(kind, value); }
void clear_faults() { virtual_module().faults().clear(); }
int32_t fault_value(int32_t kind) { return virtual_module().faults().value(kind); }
bool bulk_face_absent() { return virtual_module().faults().bulk_face_absent(); }
bool hid_face_absent() { return virtual_module().faults().hid_face_absent(); }
bool bt_radio_absent() { return virtual_module().faults().bt_radio_absent(); }
bool video_bridge_absent() { return virtual_module().faults().video_bridge_absent(); }

}  // namespace lirex::sim
