#pragma once

#include "platform/link_fd.h"

namespace lirex::sim {

// Move-only owner of one file descriptor; -1 means none.
using UniqueFd = platform::LinkFd;

}  // namespace lirex::sim
