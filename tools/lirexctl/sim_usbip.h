#pragma once

#include "commands.h"

namespace lirexctl {

// 'lirexctl sim --usbip': the virtual module attached to this machine's
// kernel as USB devices (vhci_hcd), until Ctrl-C or the time limit.
int run_sim_usbip(const Invocation& inv, double seconds);

}  // namespace lirexctl
