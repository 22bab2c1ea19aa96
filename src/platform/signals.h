// Signals to another process (stopping a supervised child the way a service manager would).
#pragma once

namespace platform {

// SIGTERM / SIGINT to the process `pid`; false when it cannot be sent.
bool sendTerminate(int pid);
bool sendInterrupt(int pid);

}  // namespace platform
