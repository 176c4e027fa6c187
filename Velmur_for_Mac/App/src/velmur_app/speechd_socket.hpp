#pragma once
// Finding the socket of a connection libspeechd is still opening, to make a
// call blocked on it return: the process's sockets are listed before it
// connects, and a new one connected to the server's address is its.
#include <sys/types.h>

#include <set>
#include <string>

namespace velmur_app::speechd_socket {

// Where the server listens.
struct Peer {
  std::string unixPath;  // or
  int inetPort = -1;
};

// The process's sockets now, by inode.
std::set<ino_t> processSockets();

// Shuts the reading end of every socket of the process that is not in
// before and is connected to peer: libspeechd's reader then sees the end of
// the stream and wakes the call waiting for a reply. Only the reading end, so
// that a write on it fails quietly instead of raising SIGPIPE.
void shutDownNewConnections(const std::set<ino_t>& before, const Peer& peer);

// Whether a socket file is at the peer's path: a server listens there (or
// did), so that libspeechd will not start one.
bool hasSocketFile(const Peer& peer);

}  // namespace velmur_app::speechd_socket
