// The process's own resources: descriptor limits, a descriptor held in reserve, and memory the
// allocator keeps after a load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Raises the soft limit of open descriptors to the hard limit; returns the limit now in force
// (0 when it cannot be read).
std::uint64_t raiseOpenFileLimit();

// The soft limit of open descriptors in force (0 when it cannot be read).
std::uint64_t openFileLimit();

// A write to a connection the peer has closed fails with an error instead of ending the process.
// (Programs started later get the default back: see spawn.h.)
void ignoreBrokenPipe();

// Hands memory that the allocator holds but no longer uses back to the system.
void releaseFreeMemory();

// Blocks of at least `bytes` get pages of their own that go back to the system the moment they
// are freed (a large message must not leave its size behind in a thread's heap).
void returnLargeBlocksAtOnce(std::size_t bytes);

// One descriptor held in reserve, so that a server that runs out of descriptors can still accept
// a waiting connection and close it at once instead of leaving the client hanging.
class SpareDescriptor {
 public:
  SpareDescriptor();  // holds one (of /dev/null) when it can
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Lets the reserved descriptor go; false when none was held.
  bool release();
  // Takes one into reserve again.
  void restore();

 private:
  int fd_ = -1;
};

// Whether the peer of a connected socket has gone: it shut its side down, reset the connection, or
// the socket failed. Does not wait.
bool peerHasClosed(int socketFd);

// Accepts one connection waiting on the listening socket `listenFd` and closes it at once (the
// client sees the connection end instead of hanging); false when none could be taken.
bool acceptAndClose(int listenFd);

}  // namespace platform
