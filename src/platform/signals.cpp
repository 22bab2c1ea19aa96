#include "platform/signals.h"

#include <signal.h>

namespace platform {

bool sendTerminate(int pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }
bool sendInterrupt(int pid) { return pid > 0 && ::kill(pid, SIGINT) == 0; }

}  // namespace platform
