/*
 * Keeps one atomic value per fault kind, where 0 means off. set_fault checks the kind and its
 * value before storing; the other functions read a value, or use it up in one atomic step so that
 * concurrent links cannot both act on it.
 */
#include "sim/control/faults.h"

#include <array>
#include <atomic>

#include "lirex/lirex_sim.h"

namespace lirex::sim {
namespace {

constexpr int32_t kFirstKind = LIREX_SIM_FAULT_NACK;
constexpr int32_t kLastKind = LIREX_SIM_FAULT_NO_VIDEO_BRIDGE;
constexpr int32_t kLongHeaderMaxPayload = 0xFFFFF;

// Indexed by the kind itself, hence the extra element; a kind from a caller must pass known_kind
// first.
std::array<std::atomic<int32_t>, kLastKind + 1> g_faults{};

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
    // The other kinds take any value; the absent-face tests below treat all but 0 as on.
    default:
        return true;
    }
}

}  // namespace

int32_t set_fault(int32_t kind, int32_t value)
{
    if (kind == LIREX_SIM_FAULT_NONE) {
        clear_faults();
        return 0;
    }
    if (!known_kind(kind) || !value_fits(kind, value)) {
        return LIREX_RC_INVALID_ARG;
    }
    g_faults[kind].store(value);
    return 0;
}

void clear_faults()
{
    // Each value is cleared on its own, so a concurrent reader may see some faults off and others
    // still on.
    for (auto& fault : g_faults) {
        fault.store(0);
    }
}

int32_t fault_value(int32_t kind)
{
    return known_kind(kind) ? g_faults[kind].load() : 0;
}

int32_t take_late_reply_ms() { return g_faults[LIREX_SIM_FAULT_LATE_REPLY_MS].exchange(0); }

bool count_command_for_link_loss()
{
    auto& remaining = g_faults[LIREX_SIM_FAULT_LINK_LOSS];
    int32_t current = remaining.load();
    // Several links may count at once: exactly one command sees the count
    // reach zero.
    while (current > 0) {
        // A failed exchange reloads current, so the loop retries with the fresh count. A count of
        // 3 gives false, false, true, and then false while it stays 0.
        if (remaining.compare_exchange_weak(current, current - 1)) {
            return current == 1;
        }
    }
    return false;
}

bool bulk_face_absent() { return fault_value(LIREX_SIM_FAULT_NO_BULK_FACE) != 0; }
bool hid_face_absent() { return fault_value(LIREX_SIM_FAULT_NO_HID_FACE) != 0; }
bool bt_radio_absent() { return fault_value(LIREX_SIM_FAULT_NO_BT_RADIO) != 0; }
bool video_bridge_absent() { return fault_value(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE) != 0; }

}  // namespace lirex::sim
