// The "capi" command group: its table of commands.
#pragma once

#include <span>

#include "dravik/command.h"

namespace dravik::capi_group {

std::span<const CapiCommand> commands();

}  // namespace dravik::capi_group
