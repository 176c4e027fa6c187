#include "velmur_app/speechd_connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "velmur_app/speechd_synthesizer.hpp"
#include "velmur_app/testing/fake_speech_dispatcher.hpp"
#include "velmur_app/testing/fake_speech_service.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/unreplaceable_output.hpp"

// A connection's life through the synthesizer that opens it: the server it
// reaches, the socket it holds and shuts, and its reply thread.
namespace velmur_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Events;
using testing::FakeSpeechService;
using testing::kFreya;
using testing::kRoomyLimits;
using testing::kRoomyWait;
using testing::kSlowdown;
using testing::speakALongText;
using testing::threadsNamed;
using testing::waitFor;

// Run by the next test in a process of its own: a connection whose reply
// thread holds a reply nobody asked for, closed.
TEST_F(FakeSpeechService, DISABLED_KeepsAConnectionWhoseReplyThreadStays) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}, .repliesTwiceToList = true});
  {
    SpeechDispatcherSynthesizer synthesizer("velmur", kRoomyLimits);
    ASSERT_TRUE(synthesizer.availableVoices().has_value());
  }
  EXPECT_EQ(threadsNamed("vspd-").size(), 1u);
  EXPECT_EQ(server.openConnections(), 1);
}

// A reply thread that does not leave when its socket is shut still uses its
// connection: closing keeps that connection rather than destroy it under the
// thread, and the process exits as usual.
TEST_F(FakeSpeechService, AConnectionWhoseReplyThreadStaysIsKeptAndTheProcessExits) {
  auto child = velmur::testing::ChildProcess::start(
      {fs::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests",
       "--gtest_filter=FakeSpeechService.DISABLED_KeepsAConnectionWhoseReplyThreadStays"},
      {.stdout_path = temp_ / "child.out", .stderr_path = temp_ / "child.err"});
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait_for(60s * kSlowdown);
  ASSERT_TRUE(status.has_value()) << "the process did not end; see " << temp_.path();
  EXPECT_EQ(*status, 0) << "see " << temp_.path();
  std::ifstream out(temp_ / "child.out");
  const std::string printed{std::istreambuf_iterator<char>(out), {}};
  EXPECT_THAT(printed, ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

// The server stops reading as the worker writes a long text, then ends its
// replies: libspeechd's reply thread closes the connection's descriptor while
// the call still waits, and the test takes the number at once. When the call
// outlives its limit, that number is the test's socket, which neither the
// limit nor closing the connection may shut; the next request is answered.
TEST_F(FakeSpeechService, AStuckCallShutsItsOwnSocketNotTheFileThatTookItsNumber) {
  testing::FakeSpeechDispatcher server({.socket = socket_, .voices = {kFreya}, .stallsOnText = true});
  Events events;
  const auto limit = 3s * kSlowdown;
  SpeechDispatcherSynthesizer synthesizer("velmur", {.reply = limit, .start = limit});
  synthesizer.setDelegate(&events);
  ASSERT_TRUE(synthesizer.availableVoices().has_value());

  const int number = speakALongText(synthesizer);
  ASSERT_GE(number, 0);
  server.hangUpStalled();
  ASSERT_TRUE(waitFor([&] { return ::fcntl(number, F_GETFD) < 0; }, 60s));
  // Socket pairs, each taking the lowest free numbers, until one has it.
  std::vector<base::UniqueFd> sockets;
  while (std::ranges::none_of(sockets, [&](const base::UniqueFd& fd) { return fd.get() == number; })) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sockets.emplace_back(fds[0]);
    sockets.emplace_back(fds[1]);
    ASSERT_LE(fds[0], number) << "another thread took the number first";
  }

  const auto event = events.first(60s + limit);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->first.starts_with("fail aaa"));
  ASSERT_TRUE(event->second.has_value());
  EXPECT_EQ(event->second->kind, SpeechServiceError::Kind::notAnswering);
  // Nothing to read yet on any of them, and not the end of the stream.
  const auto untouched = [&] {
    for (const auto& fd : sockets) {
      char byte = 0;
      EXPECT_EQ(::recv(fd.get(), &byte, 1, MSG_DONTWAIT), -1) << "descriptor " << fd.get();
      EXPECT_EQ(errno, EAGAIN) << "descriptor " << fd.get();
    }
  };
  untouched();

  // Answered once the stuck call's connection was closed: the worker runs
  // one request at a time.
  EXPECT_TRUE(waitFor([&] { return synthesizer.availableVoices().has_value(); }, 60s));
  untouched();
}

// libspeechd connects to the address it is given, and the server names the
// path it bound: any name of that socket file reaches the server. A
// connection whose server is not recognised is refused, and closed all the
// same: nothing of it stays, neither its reply thread nor its socket.
TEST_F(FakeSpeechService, TheServerIsReachedByAnyNameOfItsSocketAndNothingOfAConnectionStays) {
  fs::create_directory_symlink(runtime_, home_ / "ln");
  struct Case {
    std::string name;
    std::string address;  // SPEECHD_ADDRESS, in home_
    fs::path bound;       // the server's name for its socket, in runtime_
    bool recognised;
  } cases[] = {
      {"through a linked folder", "unix_socket:" + (home_ / "ln/speechd.sock").string(), socket_, true},
      {"with a doubled slash", "unix_socket:" + runtime_.string() + "//speechd.sock", socket_, true},
      {"relative to the working folder", "unix_socket:run/speechd.sock", socket_, true},
      // Relative to the folder the server worked in: no name of ours resolves it.
      {"bound under a relative name", "unix_socket:" + socket_.string(), "speechd.sock", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const velmur::testing::ScopedEnv address{"SPEECHD_ADDRESS", c.address};
    std::optional<testing::FakeSpeechDispatcher> server;
    {
      const velmur::testing::CurrentFolder serverFolder(runtime_);
      server.emplace(testing::FakeSpeechDispatcher::Options{.socket = c.bound, .voices = {kFreya}});
    }
    const velmur::testing::CurrentFolder folder(home_);
    makeModel(std::make_unique<SpeechDispatcherSynthesizer>("velmur", kRoomyLimits));
    model_->refreshVoices();
    const std::string refused = "The speech service could not be reached: ";
    EXPECT_TRUE(queue_->runUntil(
        [&] { return model_->status() == "Voice list refreshed." || model_->status().starts_with(refused); },
        kRoomyWait));
    if (c.recognised) {
      EXPECT_EQ(model_->status(), "Voice list refreshed.");
    } else {
      EXPECT_THAT(model_->status(), ::testing::StartsWith(refused));
    }
    model_.reset();
    queue_->runPending();
    EXPECT_TRUE(waitFor([&] { return threadsNamed("vspd-").empty() && server->openConnections() == 0; }, 60s))
        << threadsNamed("vspd-").size() << " reply threads, " << server->openConnections() << " connections";
  }
}

}  // namespace
}  // namespace velmur_app
