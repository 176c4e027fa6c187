#pragma once
// One connection to speech-dispatcher through libspeechd, from its opening to
// its close. In its threaded mode libspeechd reads the server's replies and
// events on a thread of its own (the reply thread), which it offers no way to
// wait for: closing shuts the connection's socket, so that the thread sees
// the end of the stream and leaves, and destroys the connection (spd_close)
// only once it has. One whose thread stays is kept for the life of the
// process. The socket is shut only through a duplicate of our own checked to
// be it (see speechd_socket), never by its number, which the reply thread
// closes when the server hangs up.
#include <libspeechd.h>
#include <sys/types.h>

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "velmur_app/speechd_socket.hpp"

namespace velmur_app::speechd_connection {

// Where libspeechd connects: SPEECHD_ADDRESS, else the socket in the user's
// runtime folder.
class Address {
 public:
  // libspeechd's reason when it has none.
  static std::expected<Address, std::string> fromEnvironment();
  Address(Address&& other) noexcept;
  Address& operator=(Address&&) = delete;
  ~Address();

  const speechd_socket::Peer& peer() const { return peer_; }
  // Whether a server listens there (or did): then libspeechd starts none.
  bool hasServer() const { return speechd_socket::hasSocketFile(peer_); }

 private:
  explicit Address(SPDConnectionAddress* address);
  friend class Connection;
  SPDConnectionAddress* address_;
  speechd_socket::Peer peer_;
};

// Why no connection came.
struct OpenFailure {
  std::string cause;  // libspeechd's reason, when it opened none
  // It opened one whose socket was not found among the new ones: its server
  // closed it as it opened (or the watchdog shut it). Closed again here.
  bool closedAsItOpened = false;
};

class Connection {
 public:
  // Opens a connection to address, as libspeechd does (starting a server
  // when none listens), from the calling thread, whose name the connection's
  // reply thread takes meanwhile. before: the process's sockets before the
  // call, which the connection's socket is not one of.
  static std::expected<Connection, OpenFailure> open(const Address& address, const std::set<ino_t>& before);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  // Closes it, or keeps it where its reply thread stays (see above).
  ~Connection();

  SPDConnection* get() const { return c_; }
  // The duplicate of its socket, held as long as the connection: a watchdog
  // shuts the socket through it to make a call blocked on it return.
  int socket() const { return socket_.get(); }

 private:
  struct ReplyThread {
    std::string name;
    std::vector<pid_t> tids;
  };
  Connection(SPDConnection* c, base::UniqueFd socket, ReplyThread replyThread);

  SPDConnection* c_;
  base::UniqueFd socket_;
  ReplyThread replyThread_;
};

// Asks the server which client the connection is, in threaded mode, like
// spd_get_client_id. That function hands libspeechd's parser the reply it
// got, and a reply that never came (the socket shut at a limit, the server
// gone) is a null one it faults on: the raw reply is taken here and read
// only once it came. The cause when none came or it names no id.
std::expected<int, std::string> clientId(SPDConnection* c);

}  // namespace velmur_app::speechd_connection
