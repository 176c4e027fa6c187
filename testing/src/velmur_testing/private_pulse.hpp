#pragma once
// A PulseAudio server of a test's own: no configuration of the machine's, one
// null sink (the default sink, recorded through "<sink>.monitor"), its socket
// in a runtime folder of the test's and no session bus, so nothing reaches the
// machine's sound and other tests' servers, or a desktop's, are untouched.
// Stopped when the value goes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmur_testing/child_process.hpp"

namespace velmur::testing {

// The room the server's socket takes in its runtime folder: "/pulse/native".
inline constexpr std::size_t kPulseSocketRoom = 13;

struct PrivatePulseOptions {
  // The server's XDG_RUNTIME_DIR: an existing folder only the user may open.
  // Clients that find the server by XDG_RUNTIME_DIR find this one. Its socket,
  // "pulse/native" inside it, must fit a socket's path (kSocketPathBytesMax):
  // make it a TempDir with SocketRoom{kPulseSocketRoom}.
  std::filesystem::path runtime_dir;
  std::string sink_name;
  int sample_rate_hz = 0;  // 0: the server's default (44100)
  int channel_count = 0;   // 0: the server's default (2)
  // Whether the sink may rewind what it rendered ahead. A playback stream
  // that ends an underrun asks for a rewind, after which the monitor's
  // recording lacks some of the samples that followed the gap (up to about 60
  // per underrun on a loaded machine): a recording that must hold every
  // sample of a stream cannot tell that from a client's loss. Without
  // rewinds, the gap is silence and every sample follows it.
  bool is_rewinding = true;
  // The server's own messages; empty: runtime_dir / "pulseaudio.log".
  std::filesystem::path log_path;
  // NAME=value entries; nothing: this process's environment. XDG_RUNTIME_DIR
  // is always runtime_dir; a session bus's address and DISPLAY are left out,
  // so the server joins no session bus (where a desktop's server holds its
  // name, it would exit).
  std::optional<std::vector<std::string>> environment;
  // A loaded machine may take this long to start the server.
  std::chrono::milliseconds start_limit = std::chrono::seconds(60);
};

class PrivatePulse {
 public:
  // The server answering on its socket. The error says whether its socket's
  // path is too long (at once), whether it did not start, exited (with its
  // status) or did not answer in time, and ends with the tail of its log.
  [[nodiscard]] static std::expected<PrivatePulse, std::string> start(const PrivatePulseOptions& options);

  // "unix:<runtime_dir>/pulse/native", for PULSE_SERVER.
  static std::string server_address(const std::filesystem::path& runtime_dir);

  const std::string& sink_name() const noexcept { return sink_name_; }
  std::string monitor_source() const { return sink_name_ + ".monitor"; }

 private:
  PrivatePulse(ChildProcess server, std::string sink_name)
      : server_(std::move(server)), sink_name_(std::move(sink_name)) {}
  ChildProcess server_;
  std::string sink_name_;
};

}  // namespace velmur::testing
