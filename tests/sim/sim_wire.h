#pragma once

// The shared test wire builder under its older name.
#include "../support/lrcp_wire.h"

namespace simtest {
using namespace lrcp_wire;
}  // namespace simtest
