#include "dravik/capi_commands.h"

namespace dravik::capi_group {

std::span<const CapiCommand> commands() { return {}; }

}  // namespace dravik::capi_group
