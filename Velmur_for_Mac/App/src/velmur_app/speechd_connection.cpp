#include "velmur_app/speechd_connection.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/log.hpp"

namespace velmur_app::speechd_connection {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a worker left behind by a closing synthesizer may still use as the
// process exits: made once and never destroyed.
const platform::log::Logger& logger() {
  static const auto* const log = new platform::log::Logger("com.tarvo.velmurmac", "app");
  return *log;
}

// How long a closed connection's reply thread may take to leave once its
// socket is shut: it only has to read the end of the stream.
constexpr auto kReplyThreadExit = std::chrono::seconds(1);

// libspeechd's reply thread of a connection. spd_open2 starts it from the
// calling thread, so it inherits that thread's name: the caller takes a name
// of its own for the call (at most 15 bytes), and the threads of the process
// named so afterwards are the connection's. The library keeps the thread
// private; this way its end is known without reading the library's structs.
std::string nextReplyName() {
  static std::atomic<unsigned> opened{0};
  return "vspd-" + std::to_string(++opened);
}

std::string nameOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The threads of the process, other than the caller, named name.
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> tids;
  const pid_t self = ::gettid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = entry.path().filename().string();
    char* end = nullptr;
    const long id = std::strtol(tid.c_str(), &end, 10);
    if (end == tid.c_str() || *end != '\0' || id == self) continue;
    if (nameOf(pid_t(id)) == name) tids.push_back(pid_t(id));
  }
  return tids;
}

// Whether the thread is in read() on fd now: /proc lists the call's number
// and its arguments in hexadecimal.
bool isReading(pid_t tid, int fd) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first) || number != SYS_read) return false;
  return std::strtol(first.c_str(), nullptr, 16) == fd;
}

// Polls done until it holds or limit passed; whether it held.
template <typename F>
bool pollFor(std::chrono::milliseconds limit, F done) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

// Connections whose reply thread did not leave when asked to: spd_close
// would destroy what that thread still uses. Kept reachable, never freed.
void keepOpen(SPDConnection* c) {
  static auto* const mutex = new std::mutex;
  static auto* const kept = new std::vector<SPDConnection*>;
  {
    std::lock_guard lock(*mutex);
    kept->push_back(c);
  }
  logger().error("libspeechd's reply thread of a closed connection did not end: the connection is left open");
}

// The id in a reply to HISTORY GET CLIENT_ID: "245-7\r\n245 OK CLIENT ID SENT\r\n".
std::optional<int> clientIdIn(std::string_view reply) {
  constexpr std::string_view kLineEnd = "\r\n";
  if (reply.size() < 4 || reply[0] != '2' || !std::isdigit(static_cast<unsigned char>(reply[1])) ||
      !std::isdigit(static_cast<unsigned char>(reply[2])) || reply[3] != '-') {
    return std::nullopt;
  }
  reply.remove_prefix(4);
  const auto end = reply.find(kLineEnd);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  int id = -1;
  const auto [stop, error] = std::from_chars(reply.data(), reply.data() + end, id);
  if (error != std::errc{} || stop != reply.data() + end || id < 0) return std::nullopt;
  return id;
}

}  // namespace

std::expected<int, std::string> clientId(SPDConnection* c) {
  // Null when the reply thread saw the end of the stream instead of a reply.
  char* reply = spd_send_data(c, "HISTORY GET CLIENT_ID\r\n", SPD_WAIT_REPLY);
  if (reply == nullptr) return std::unexpected("speech-dispatcher closed the connection as it opened");
  const std::string text = reply;
  std::free(reply);
  if (const auto id = clientIdIn(text)) return *id;
  return std::unexpected("speech-dispatcher named no client id: " + text.substr(0, text.find('\r')));
}

Address::Address(SPDConnectionAddress* address) : address_(address) {
  if (address->method == SPD_METHOD_UNIX_SOCKET && address->unix_socket_name != nullptr) {
    peer_.unixPath = address->unix_socket_name;
  } else if (address->method == SPD_METHOD_INET_SOCKET) {
    peer_.inetPort = address->inet_socket_port;
  }
}

Address::Address(Address&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), peer_(std::move(other.peer_)) {}

Address::~Address() {
  if (address_ != nullptr) SPDConnectionAddress__free(address_);
}

std::expected<Address, std::string> Address::fromEnvironment() {
  char* error = nullptr;
  SPDConnectionAddress* address = spd_get_default_address(&error);
  if (address == nullptr) {
    std::string cause = error != nullptr ? error : "";
    std::free(error);
    return std::unexpected(std::move(cause));
  }
  return Address(address);
}

Connection::Connection(SPDConnection* c, base::UniqueFd socket, ReplyThread replyThread)
    : c_(c), socket_(std::move(socket)), replyThread_(std::move(replyThread)) {}

Connection::Connection(Connection&& other) noexcept
    : c_(std::exchange(other.c_, nullptr)),
      socket_(std::move(other.socket_)),
      replyThread_(std::move(other.replyThread_)) {}

std::expected<Connection, OpenFailure> Connection::open(const Address& address, const std::set<ino_t>& before) {
  char ownName[16] = {};
  pthread_getname_np(pthread_self(), ownName, sizeof ownName);
  const std::string replyName = nextReplyName();
  pthread_setname_np(pthread_self(), replyName.c_str());
  char* error = nullptr;
  SPDConnection* c =
      spd_open2("velmur-for-mac", "test-voice", nullptr, SPD_MODE_THREADED, address.address_, 1, &error);
  ReplyThread replyThread{replyName, threadsNamed(replyName)};
  pthread_setname_np(pthread_self(), ownName);
  std::string cause = error != nullptr ? error : "";
  std::free(error);
  if (c == nullptr) return std::unexpected(OpenFailure{std::move(cause)});
  // libspeechd hands back a connection whose server closed it (or whose
  // socket the watchdog shut) as it opened, its socket already closed by
  // the reply thread, and its number perhaps another file's by now: the
  // socket is held only when it is the one opened here. (The stream it
  // sets to null then is read here by no one: nothing orders that write.)
  Connection opened(c, speechd_socket::holdNewConnection(c->socket, before, address.peer()), std::move(replyThread));
  if (opened.socket() < 0) return std::unexpected(OpenFailure{"", true});
  return opened;
}

Connection::~Connection() {
  if (c_ == nullptr) return;
  const auto& [name, tids] = replyThread_;
  // Not held (its server was not recognised): shut through a duplicate its
  // reply thread is seen reading, or it would read on for good. The thread
  // closes its socket only as it leaves, having read the end of the stream,
  // so a number it still reads after the duplicate was taken was its socket.
  if (socket_.get() < 0) {
    (void)pollFor(kReplyThreadExit, [&] {
      base::UniqueFd held(::fcntl(c_->socket, F_DUPFD_CLOEXEC, 0));
      bool alive = false;
      for (const pid_t tid : tids) {
        if (nameOf(tid) != name) continue;
        alive = true;
        if (held.get() >= 0 && isReading(tid, c_->socket)) {
          socket_ = std::move(held);
          return true;
        }
      }
      return !alive;
    });
  }
  if (socket_.get() >= 0) ::shutdown(socket_.get(), SHUT_RD);
  // Each gone (a number the kernel handed on since names another thread, of
  // another name).
  const bool ended = pollFor(kReplyThreadExit, [&] {
    return std::ranges::none_of(tids, [&](pid_t tid) { return nameOf(tid) == name; });
  });
  socket_.close();
  if (!ended) {
    keepOpen(c_);
  } else {
    // It closes the stream unless the reply thread did as it left, never the
    // number, which may be some other file's by now.
    spd_close(c_);
  }
}

}  // namespace velmur_app::speechd_connection
