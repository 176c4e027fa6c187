#pragma once
// Finding the socket of a libspeechd connection, to make a call blocked on it
// return. A descriptor number is never trusted alone: libspeechd's reply
// thread closes the connection's descriptor itself when the server hangs up,
// and any thread of the process may get the number next. A socket is known
// by its inode instead, and acted on only through a duplicate of our own,
// taken and checked to be that socket, which no other thread can close.
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

#include "base/unique_fd.hpp"

namespace velmur_app::speechd_socket {

// Where the server listens. A socket is connected to a Unix peer when the
// server bound that socket file, by whatever name either was given.
struct Peer {
  std::string unixPath;  // or
  int inetPort = -1;
};

// The process's sockets now, by inode.
std::set<ino_t> processSockets();

// A duplicate of fd, close-on-exec, when fd is a socket that was not among
// before and is connected to peer: then it is the connection libspeechd just
// opened, not a number some other thread took since (short of a connection
// to the same server opened meanwhile: see below). Otherwise an empty one.
base::UniqueFd holdNewConnection(int fd, const std::set<ino_t>& before, const Peer& peer);

// Shuts both ways every socket of the process that is not in before and is
// connected to peer, each through a duplicate checked to be the socket
// listed: libspeechd's reader then sees the end of the stream and wakes the
// call waiting for a reply, and a write in progress fails. A connection another
// libspeechd client of this process opens to the same server at the same
// moment is one too: nothing tells the two apart before spd_open2 returns.
// Harmless: that client's call fails as if its server had hung up, and its
// next opens afresh; no other socket is ever touched.
void shutDownNewConnections(const std::set<ino_t>& before, const Peer& peer);

// Whether a socket file is at the peer's path: a server listens there (or
// did), so that libspeechd will not start one.
bool hasSocketFile(const Peer& peer);

}  // namespace velmur_app::speechd_socket
