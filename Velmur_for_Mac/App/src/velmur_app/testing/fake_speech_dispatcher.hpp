#pragma once
// A speech-dispatcher server for tests, on a Unix socket of the test's that
// libspeechd reaches through SPEECHD_ADDRESS ("unix_socket:<path>"). It
// answers the SSIP commands the synthesizer sends as a server with the given
// voices would, or, stuck, takes connections and never answers a word. It
// records the commands it was sent (in capitals), and dies (closes its connections and removes its
// socket, as a killed server) at a command when asked to. It never ends a
// message it takes: a test sentence is not heard. Stuck harder, it takes no
// connection at all and its queue is full: a client's connect() blocks.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/held_name.hpp"

namespace velmur_app::testing {

class FakeSpeechDispatcher {
 public:
  struct Options {
    std::filesystem::path socket;
    bool answers = true;  // false: a stuck server
    // As the server lists them: "Velmur Freya\ten-GB\tnone".
    std::vector<std::string> voices;
    // The server dies as it receives the dieAt-th command that starts so.
    std::string dieOn;
    int dieAt = 1;
    // Reports that a message it took begins (as a server with no sound does).
    bool beginsMessages = false;
    // Runs as it takes a message (where a test writes the server's log).
    std::function<void()> onMessage;
    // Listens and never accepts, the one place in its queue taken.
    bool queueFull = false;
    // Stops reading a client once it answered its SPEAK: a long text fills
    // the socket and the client's write blocks.
    bool stallsOnText = false;
    // Stops hearing a client (shuts its reading end, then reads it no more)
    // as it takes its text, before it answers: what the client writes next
    // fails (EPIPE, and SIGPIPE for a writer without MSG_NOSIGNAL).
    bool stopsHearingOnText = false;
    // Sends a reply nobody asked for after the voice list, in the same
    // write: libspeechd's reply thread holds it, reading no more, until a
    // command takes it. It is in the client's socket before the list reaches
    // the client, so a client that shuts its socket once it has the list
    // still reads it.
    bool repliesTwiceToList = false;
    // Never answers the first command that starts so (the end of a text: "."),
    // as a server that hangs there; it answers the others, and the commands
    // of later connections.
    std::string silentOn;
  };

  explicit FakeSpeechDispatcher(Options options) : options_(std::move(options)) {
    sockaddr_un address{};
    const std::string path = options_.socket.string();
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, options_.queueFull ? 0 : 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    // bind made the socket file (it takes no name already there): it goes
    // only while the name still means it.
    (void)socket_.hold(path);
    // Queued connections that are never accepted, until the next would block.
    while (options_.queueFull) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        queued_.push_back(fd);
        continue;
      }
      const int error = errno;
      if (fd >= 0) ::close(fd);
      if (error == EAGAIN) break;
      throw std::runtime_error("cannot fill the queue of " + path + ": " + std::strerror(error));
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeSpeechDispatcher() {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    die();
    for (const int fd : queued_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  FakeSpeechDispatcher(const FakeSpeechDispatcher&) = delete;
  FakeSpeechDispatcher& operator=(const FakeSpeechDispatcher&) = delete;

  static std::string address(const std::filesystem::path& socket) { return "unix_socket:" + socket.string(); }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // The connections not closed yet by either end.
  int openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // With stallsOnText: ends the replies to the stalled clients (their
  // readers see the end of the stream) while still not reading them.
  void hangUpStalled() {
    std::lock_guard lock(mutex_);
    for (const int fd : stalled_) ::shutdown(fd, SHUT_WR);
  }
  // With stallsOnText: stops reading and replying to the stalled clients for
  // good, as a server that goes away does: their writes fail.
  void closeStalled() {
    std::lock_guard lock(mutex_);
    for (const int fd : stalled_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  struct Client {
    std::string buffer;
    bool receivingText = false;
    bool stalled = false;
    bool deaf = false;
  };

  // The replies to commands that are not listed or spoken: a command that
  // starts with the key gets the reply.
  static constexpr std::pair<std::string_view, std::string_view> kReplies[] = {
      {"SET SELF CLIENT_NAME", "208 OK CLIENT NAME SET"},
      {"HISTORY GET CLIENT_ID", "245-1\r\n245 OK CLIENT ID SENT"},
      {"SET SELF NOTIFICATION", "261 OK NOTIFICATION SET"},
      {"SET SELF OUTPUT_MODULE", "216 OK OUTPUT MODULE SET"},
      {"SET SELF SYNTHESIS_VOICE", "209 OK VOICE SET"},
      {"SET SELF PRIORITY", "202 OK PRIORITY SET"},
      {"CANCEL", "210 OK CANCELED"},
      {"SPEAK", "230 OK RECEIVING DATA"},
  };

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (listener_ >= 0 && !options_.queueFull) fds.push_back({listener_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, client] : clients_) {
          if (!client.stalled && !client.deaf) fds.push_back({fd, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == listener_) {
          accept();
        } else if (clients_.contains(fds[i].fd)) {
          receive(fds[i].fd);
        }
      }
    }
  }

  void accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd] = {};
    std::lock_guard lock(mutex_);
    ++connections_;
    ++open_;
  }

  void closeClient(int fd) {
    ::close(fd);
    clients_.erase(fd);
    std::lock_guard lock(mutex_);
    --open_;
  }

  void receive(int fd) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return closeClient(fd);
    Client& client = clients_[fd];
    client.buffer.append(chunk, std::size_t(n));
    for (std::size_t end; (end = client.buffer.find("\r\n")) != std::string::npos;) {
      const std::string line = client.buffer.substr(0, end);
      client.buffer.erase(0, end + 2);
      if (!handle(fd, client, line)) return;
    }
  }

  // False once the server died. Commands are recorded as sent; SSIP's are
  // matched in capitals (libspeechd sends "speak").
  bool handle(int fd, Client& client, std::string line) {
    if (client.receivingText) {
      if (line != ".") return true;
      client.receivingText = false;
      if (options_.onMessage) options_.onMessage();
      if (options_.stopsHearingOnText) {
        ::shutdown(fd, SHUT_RD);
        std::lock_guard lock(mutex_);
        client.deaf = true;
      }
      if (silences(line)) return true;
      const int id = ++messages_;
      if (options_.answers) send(fd, "225-" + std::to_string(id) + "\r\n225 OK MESSAGE QUEUED");
      if (options_.answers && options_.beginsMessages) send(fd, "701-" + std::to_string(id) + "\r\n701-1\r\n701 BEGIN");
      return !client.deaf;
    }
    for (char& c : line) c = char(std::toupper(static_cast<unsigned char>(c)));
    int seen = 0;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
      if (!options_.dieOn.empty()) {
        for (const auto& c : commands_) seen += c.starts_with(options_.dieOn);
      }
    }
    if (!options_.dieOn.empty() && line.starts_with(options_.dieOn) && seen == options_.dieAt) {
      die();
      return false;
    }
    if (!options_.answers || silences(line)) return true;
    if (line == "LIST SYNTHESIS_VOICES") {
      std::string reply;
      for (const auto& v : options_.voices) reply += "249-" + v + "\r\n";
      send(fd, reply + "249 OK VOICE LIST SENT" + (options_.repliesTwiceToList ? "\r\n200 OK" : ""));
      return true;
    }
    if (line == "SPEAK") client.receivingText = true;
    for (const auto& [command, reply] : kReplies) {
      if (!line.starts_with(command)) continue;
      send(fd, std::string(reply));
      if (line == "SPEAK" && options_.stallsOnText) {
        std::lock_guard lock(mutex_);
        client.stalled = true;
        stalled_.push_back(fd);
        return false;  // what it read of the text stays unread
      }
      return true;
    }
    send(fd, "200 OK");
    return true;
  }

  // Whether this is the command that silentOn names, the first time.
  bool silences(const std::string& line) {
    if (options_.silentOn.empty() || silenced_ || !line.starts_with(options_.silentOn)) return false;
    silenced_ = true;
    return true;
  }

  static void send(int fd, const std::string& reply) {
    const std::string out = reply + "\r\n";
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // As a killed server: every connection ends and nobody can connect again.
  void die() {
    while (!clients_.empty()) closeClient(clients_.begin()->first);
    if (listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
      socket_.remove();
    }
  }

  const Options options_;
  int listener_ = -1;
  base::HeldName socket_;
  int wake_[2] = {-1, -1};
  std::map<int, Client> clients_;  // the server thread's own; stalled read under mutex_
  std::vector<int> queued_;
  int messages_ = 0;
  bool silenced_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  int connections_ = 0;
  int open_ = 0;
  std::vector<int> stalled_;
  std::thread thread_;
};

}  // namespace velmur_app::testing
