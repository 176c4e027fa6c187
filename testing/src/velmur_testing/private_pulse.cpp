#include "velmur_testing/private_pulse.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "velmur_testing/temp_dir.hpp"

extern char** environ;

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

fs::path socket_path(const fs::path& runtime_dir) { return runtime_dir / "pulse" / "native"; }

// The server accepts connections once its socket listens; it loads the
// script's modules before it serves anyone, so a client that connects finds
// the sink.
bool accepts_connections(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() > kSocketPathBytesMax) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool is_connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return is_connected;
}

std::string log_tail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  constexpr std::size_t kTail = 600;
  return text.size() <= kTail ? text : text.substr(text.size() - kTail);
}

}  // namespace

std::string PrivatePulse::server_address(const fs::path& runtime_dir) {
  return "unix:" + socket_path(runtime_dir).string();
}

std::expected<PrivatePulse, std::string> PrivatePulse::start(const PrivatePulseOptions& options) {
  const fs::path log = options.log_path.empty() ? options.runtime_dir / "pulseaudio.log" : options.log_path;
  const fs::path socket = socket_path(options.runtime_dir);
  // A longer path the server would bind cut short, and nobody would find it.
  if (socket.string().size() > kSocketPathBytesMax) {
    return std::unexpected(fmt::format(
        "the private PulseAudio server's socket {} is {} bytes long, more than the {} a socket's path may have: "
        "give it a shorter runtime folder (TempDir with a SocketRoom)",
        socket.string(), socket.string().size(), kSocketPathBytesMax));
  }

  // The sink before the socket: nothing connects before the sink exists.
  std::string sink = "sink_name=" + options.sink_name;
  if (options.sample_rate_hz > 0) sink += fmt::format(" rate={}", options.sample_rate_hz);
  if (options.channel_count > 0) sink += fmt::format(" channels={}", options.channel_count);
  if (!options.is_rewinding) sink += " norewinds=1";
  const fs::path script = options.runtime_dir / "pulse.pa";
  std::ofstream(script) << "load-module module-null-sink " << sink << "\nset-default-sink " << options.sink_name
                        << "\nload-module module-native-protocol-unix auth-anonymous=1 socket=\"" << socket.string()
                        << "\"\n";

  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  // Off every session bus: a PulseAudio that finds one takes org.PulseAudio1
  // there, and exits when a desktop's own server holds it. Without an address
  // libdbus looks for "bus" in the runtime folder (ours holds none) and then,
  // given DISPLAY, has dbus-launch find or start the X display's bus.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
           e.starts_with("DBUS_STARTER_") || e.starts_with("DISPLAY=");
  });
  env.push_back("XDG_RUNTIME_DIR=" + options.runtime_dir.string());

  // -n: none of the machine's configuration; --exit-idle-time=-1: stay up between a test's clients.
  auto server = ChildProcess::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--log-target=stderr", "-F", script.string()},
                                    {.environment = std::move(env), .stderr_path = log});
  if (!server) return std::unexpected("a private PulseAudio server did not start: " + server.error());

  const auto end = std::chrono::steady_clock::now() + options.start_limit;
  while (!accepts_connections(socket)) {
    if (const auto status = server->poll()) {
      return std::unexpected(fmt::format("a private PulseAudio server exited with status {} before it answered: {}",
                                         *status, log_tail(log)));
    }
    if (std::chrono::steady_clock::now() >= end) {
      return std::unexpected(fmt::format("a private PulseAudio server did not answer on {} within {} ms: {}",
                                         socket.string(), options.start_limit.count(), log_tail(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return PrivatePulse(std::move(*server), options.sink_name);
}

}  // namespace velmur::testing
