#include "velmur_app/speechd_synthesizer.hpp"

#include <libspeechd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "velmur_app/broken_pipes.hpp"
#include "velmur_app/sound_server.hpp"
#include "velmur_app/speechd_connection.hpp"
#include "velmur_app/speechd_errors.hpp"
#include "velmur_app/speechd_log.hpp"
#include "velmur_app/speechd_socket.hpp"
#include "voice_catalog/voice_catalog.hpp"

namespace velmur_app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using speechd_errors::notAnswering;
using speechd_errors::notHeard;
using speechd_errors::unreachable;

// What a worker left behind by a closing synthesizer may still use as the
// process exits (see Worker::close): made once and never destroyed.
const platform::log::Logger& logger() {
  static const auto* const log = new platform::log::Logger("com.tarvo.velmurmac", "app");
  return *log;
}

// The worker's name.
constexpr const char* kWorkerName = "velmur-speechd";

// Slower than any speaking rate the server sets: a test sentence that takes
// longer was not played.
constexpr auto kSentenceTimePerCharacter = std::chrono::milliseconds(200);

// The user's server, when its pid file names a live speech-dispatcher of ours:
// a stale file must not make us signal some other process.
std::optional<pid_t> serverPid() {
  const auto file = speechd_log::pidFile();
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (fs::read_symlink(proc / "exe", ec).filename() != "speech-dispatcher" || ec) return std::nullopt;
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Thrown on the worker when a call outlived its limit: whoever waited has
// been told, and the connection is gone.
struct Abandoned {};

// A reply answered at most once, by whichever thread comes first. A later
// caller waits for the answer under way, so that a closing synthesizer's
// answer returns only once no other can still be running.
template <typename T>
class Once {
 public:
  explicit Once(std::move_only_function<void(T)> done) : done_(std::move(done)) {}
  void operator()(T value) {
    std::lock_guard lock(mutex_);
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(value));
  }

 private:
  std::mutex mutex_;
  std::move_only_function<void(T)> done_;
};

// One request for the worker thread.
struct Job {
  std::move_only_function<void()> run;
  // Answers whoever waits for a job that will not run to its end (the server
  // is stuck, the synthesizer is going); any thread, never after run answered.
  std::function<void(const SpeechServiceError&)> abandon;
  // Runs while the server is stuck and as the synthesizer goes: it does not
  // wait for the server (the reload request).
  bool keep = false;
};

}  // namespace

// Held by the synthesizer and by its worker thread: a worker left behind in a
// libspeechd call that cannot be interrupted keeps what it uses alive.
class SpeechDispatcherSynthesizer::Worker {
 public:
  static std::shared_ptr<Worker> start(SpeechDispatcherSynthesizer& owner, std::string module,
                                       SpeechDispatcherLimits limits) {
    protectFromBrokenPipes();
    auto worker = std::make_shared<Worker>(owner, std::move(module), limits);
    worker->worker_ = std::thread([worker] { worker->runJobs(); });
    // Always joined before the synthesizer goes: it may hold on to no one.
    worker->watchdog_ = std::thread([raw = worker.get()] { raw->watch(); });
    return worker;
  }

  Worker(SpeechDispatcherSynthesizer& owner, std::string module, SpeechDispatcherLimits limits)
      : owner_(&owner), module_(std::move(module)), limits_(limits) {}

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // As the synthesizer goes: shuts down the call in progress and waits for
  // the worker to finish it and the reload requests still queued, at most
  // limits.close; drops the rest. Nobody is called back once this returned.
  void close() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      std::deque<Job> kept;
      for (auto& job : jobs_) (job.keep ? kept : dropped).push_back(std::move(job));
      jobs_ = std::move(kept);
      if (call_.active) shutDown(call_);
      changed_.notify_all();
    }
    for (auto& job : dropped) {
      if (job.abandon) job.abandon(closed());
    }
    std::function<void(const SpeechServiceError&)> running;
    bool finished = false;
    {
      std::unique_lock lock(mutex_);
      finished = changed_.wait_for(lock, limits_.close, [&] { return workerDone_; });
      if (!finished) running = std::exchange(running_, nullptr);
    }
    if (finished) {
      worker_.join();
    } else {
      // The worker is in a libspeechd call nothing can make return: a
      // connect() to a server whose queue is full, a server start that hangs,
      // a reply whose wake-up the library lost. Waiting for it would keep the
      // closed window's process alive for good. It is left behind, the one
      // thread the application ever leaves: it holds this worker, answers
      // nobody from now on, closes what it got if the call ever returns and
      // ends.
      logger().error("the speech service's worker is still in a call to speech-dispatcher; it is left behind");
      worker_.detach();
    }
    if (running) running(closed());
    {
      // Waits for a delegate call under way; none comes after.
      std::lock_guard lock(ownerMutex_);
      owner_ = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      watchdogDone_ = true;
      changed_.notify_all();
    }
    watchdog_.join();
  }

  void post(Job job) {
    std::function<void(const SpeechServiceError&)> refused;
    SpeechServiceError why;
    {
      std::lock_guard lock(mutex_);
      if (closing_) {
        refused = std::move(job.abandon);
        why = closed();
      } else if (stuck_ && !job.keep) {
        // Behind a call that outlived its limit and has not come back.
        refused = std::move(job.abandon);
        why = notAnswering(call_.limit);
      } else {
        jobs_.push_back(std::move(job));
        changed_.notify_all();
        return;
      }
    }
    if (refused) refused(why);
  }

  // Tells the delegate, while the synthesizer is there.
  void fail(const std::shared_ptr<Utterance>& utterance, const SpeechServiceError& why) {
    toDelegate([&](SpeechSynthesizerDelegate& delegate) { delegate.didFail(utterance, why); });
  }

  // ---- Jobs, on the worker thread ----

  SystemVoices listVoices() {
    // A live server takes any module name and lists an empty list for one it
    // lacks; a refusal or no list means its end of the connection is gone
    // (the server was stopped or killed): a fresh connection, which starts a
    // fresh server, is asked once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto opened = open();
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (call([&](SPDConnection* c) { return spd_set_output_module(c, module_.c_str()); }) != 0) {
        drop(std::nullopt);
        continue;
      }
      SPDVoice** voices = call([](SPDConnection* c) { return spd_list_synthesis_voices(c); },
                               [](SPDVoice** late) { free_spd_voices(late); });
      if (voices == nullptr) {
        drop(std::nullopt);
        continue;
      }
      std::vector<SystemVoice> out;
      for (SPDVoice** v = voices; *v != nullptr; ++v) {
        const std::string name = (*v)->name ? (*v)->name : "";
        out.push_back({voiceIdentifier(module_, name), name, (*v)->language ? (*v)->language : ""});
      }
      free_spd_voices(voices);
      return out;
    }
    return std::unexpected(
        unreachable("speech-dispatcher closed the connection twice instead of listing its voices"));
  }

  std::optional<SpeechServiceError> soundServer() {
    if (auto problem = soundServerProblem(limits_.reply)) {
      return speechd_errors::noSoundServer(*problem);
    }
    return std::nullopt;
  }

  void say(const std::shared_ptr<Utterance>& utterance) {
    auto opened = open();
    if (!opened) return fail(utterance, opened.error());
    const auto log = speechd_log::logFile();
    const std::uintmax_t logOffset = log ? speechd_log::endOffset(*log) : 0;
    int id = -1;
    if (call([&](SPDConnection* c) { return spd_set_output_module(c, module_.c_str()); }) == 0 &&
        call([&](SPDConnection* c) { return spd_set_synthesis_voice(c, utterance->voice().name.c_str()); }) == 0) {
      id = call([&](SPDConnection* c) { return spd_say(c, SPD_TEXT, utterance->text().c_str()); });
    }
    if (id < 0) {
      logger().error("the speech service refused the test text");
      return fail(utterance, speechd_errors::refused());
    }
    std::size_t characters = 0;
    for (const char c : utterance->text()) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const auto allowed =
        limits_.sentence + kSentenceTimePerCharacter * static_cast<std::chrono::milliseconds::rep>(characters);
    std::optional<Ending> early;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(messagesMutex_);
      generation = generation_;
      if (auto it = early_.find(id); it != early_.end()) {
        early = it->second;
        early_.erase(it);
      } else {
        messages_[id] = utterance;
      }
    }
    if (early) return report(utterance, *early);
    std::lock_guard lock(mutex_);
    sentences_[id] = Sentence{generation, Clock::now() + allowed, allowed, log, logOffset};
    changed_.notify_all();
  }

  void stop() {
    if (connection_) call([](SPDConnection* c) { return spd_cancel(c); });
  }

  // A test sentence that was not heard: it fails with why and is cancelled,
  // so that it does not play late.
  Job giveUp(int id, std::uint64_t generation, SpeechServiceError why) {
    return {[this, id, generation, why] {
              auto utterance = take(id, generation);
              if (!utterance) return;
              fail(utterance, why);
              if (connection_) call([](SPDConnection* c) { return spd_cancel(c); });
            },
            [this, id, generation, why](const SpeechServiceError&) {
              if (auto utterance = take(id, generation)) fail(utterance, why);
            }};
  }

  // ---- libspeechd's event thread ----

  void event(int messageId, SPDNotificationType type) {
    if (type == SPD_EVENT_BEGIN) return began(messageId);
    ended(messageId, type == SPD_EVENT_END ? Ending::finished : Ending::cancelled);
  }

  // The callbacks carry no user data: the worker is found by its
  // connection's client id. A worker is listed only while its connection is
  // open, which it outlives. Never destroyed: a reply thread of a connection
  // left open may look here as the process exits.
  struct Registry {
    std::mutex mutex;
    std::map<std::size_t, Worker*> workers;
  };
  static Registry& registry() {
    static auto* const registry = new Registry;
    return *registry;
  }

 private:
  enum class Ending { finished, cancelled };

  // The call in flight on the worker thread.
  struct Call {
    bool active = false;
    Clock::time_point deadline;
    std::chrono::milliseconds limit{};
    int socket = -1;  // the open connection's, our duplicate: open while the call lasts
    std::set<ino_t> socketsBefore;                 // while libspeechd opens one: the process's sockets before
    std::optional<speechd_socket::Peer> opening;   // ... and where it connects
    bool timedOut = false;
  };

  // A test sentence the server took, waiting for its end.
  struct Sentence {
    std::uint64_t generation = 0;
    Clock::time_point deadline;
    std::chrono::milliseconds allowed{};
    std::optional<fs::path> log;  // the server's, and its size before the sentence
    std::uintmax_t logOffset = 0;
    bool givingUp = false;
  };

  static SpeechServiceError closed() {
    return {"the settings window is closing", "", SpeechServiceError::Kind::unreachable};
  }

  template <typename F>
  void toDelegate(F f) {
    // Recursive: a delegate may ask the synthesizer again, which may answer at once.
    std::lock_guard lock(ownerMutex_);
    if (owner_ != nullptr && owner_->delegate() != nullptr) f(*owner_->delegate());
  }

  void report(const std::shared_ptr<Utterance>& utterance, Ending ending) {
    toDelegate([&](SpeechSynthesizerDelegate& delegate) {
      if (ending == Ending::finished) {
        delegate.didFinish(utterance);
      } else {
        delegate.didCancel(utterance);
      }
    });
  }

  void runJobs() {
    pthread_setname_np(pthread_self(), kWorkerName);
    // A server that went fails libspeechd's write here (see broken_pipes).
    brokenPipesFailOnThisThread();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = job.abandon;
      }
      std::optional<SpeechServiceError> failed;
      try {
        job.run();
      } catch (const Abandoned&) {
        // Answered by the watchdog, or by closing below.
        failed = closed();
      } catch (const std::exception& e) {
        logger().error(std::string("the speech service's worker failed: ") + e.what());
        failed = unreachable(e.what());
      } catch (...) {
        logger().error("the speech service's worker failed");
        failed = unreachable("");
      }
      std::function<void(const SpeechServiceError&)> unanswered;
      {
        std::lock_guard lock(mutex_);
        unanswered = std::exchange(running_, nullptr);
      }
      if (failed && unanswered) unanswered(*failed);
    }
    drop(std::nullopt);
    std::lock_guard lock(mutex_);
    workerDone_ = true;
    changed_.notify_all();
  }

  void watch() {
    pthread_setname_np(pthread_self(), "velmur-spd-wait");
    std::unique_lock lock(mutex_);
    while (!watchdogDone_) {
      auto next = Clock::time_point::max();
      if (call_.active && !call_.timedOut) next = call_.deadline;
      for (const auto& [id, sentence] : sentences_) {
        if (!sentence.givingUp) next = std::min(next, sentence.deadline);
      }
      if (next == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, next);
      }
      const auto now = Clock::now();
      std::optional<std::chrono::milliseconds> late;  // the limit of the call that outlived it
      std::vector<std::function<void(const SpeechServiceError&)>> waiting;
      if (call_.active && !call_.timedOut && now >= call_.deadline) {
        // Everyone behind it would wait for the same server.
        call_.timedOut = true;
        stuck_ = true;
        late = call_.limit;
        // Under the lock: the worker closes its duplicate only once it got
        // the call back.
        shutDown(call_);
        if (running_) waiting.push_back(std::exchange(running_, nullptr));
        for (auto& job : jobs_) {
          if (!job.keep && job.abandon) waiting.push_back(std::move(job.abandon));
        }
        std::erase_if(jobs_, [](const Job& job) { return !job.keep; });
      }
      std::vector<std::pair<int, Sentence>> unheard;
      for (auto& [id, sentence] : sentences_) {
        if (sentence.givingUp || now < sentence.deadline) continue;
        sentence.givingUp = true;
        unheard.emplace_back(id, sentence);
      }
      lock.unlock();
      if (late) {
        logger().error(notAnswering(*late).cause);
        for (auto& answer : waiting) answer(notAnswering(*late));
      }
      for (const auto& [id, sentence] : unheard) {
        const auto reason =
            sentence.log ? speechd_log::playFailure(speechd_log::readFrom(*sentence.log, sentence.logOffset))
                         : std::nullopt;
        post(giveUp(id, sentence.generation, notHeard(reason, sentence.allowed)));
      }
      lock.lock();
    }
  }

  // Makes a call blocked on the connection return: its socket shut both ways
  // (see speechd_socket), libspeechd's reader sees the end of the stream and
  // wakes a caller waiting for a reply, and a write the server does not read
  // fails. The caller holds mutex_.
  static void shutDown(const Call& call) {
    if (call.socket >= 0) {
      ::shutdown(call.socket, SHUT_RDWR);
    } else if (call.opening) {
      speechd_socket::shutDownNewConnections(call.socketsBefore, *call.opening);
    }
  }

  void arm(std::chrono::milliseconds limit, int socket, std::set<ino_t> before = {},
           std::optional<speechd_socket::Peer> opening = std::nullopt) {
    std::lock_guard lock(mutex_);
    call_ = Call{true, Clock::now() + limit, limit, socket, std::move(before), std::move(opening), false};
    changed_.notify_all();
  }

  // Whether the call outlived its limit (and was answered for).
  bool disarm() {
    std::lock_guard lock(mutex_);
    const bool late = call_.timedOut;
    call_ = Call{};
    stuck_ = false;
    return late;
  }

  bool isClosing() {
    std::lock_guard lock(mutex_);
    return closing_;
  }

  // One call on the open connection within the reply limit. Past it, or
  // when the synthesizer closes meanwhile, the connection is dropped and
  // Abandoned thrown; release frees what a late call returned. Shutting the
  // socket makes libspeechd's reply thread see the end of the stream and
  // hand the waiting call a null reply, which each call made here takes as
  // a failure (a write after it fails too); spd_get_client_id alone would
  // parse it, hence speechd_connection::clientId.
  template <typename F, typename Release = void (*)(std::invoke_result_t<F, SPDConnection*>)>
  auto call(F f, Release release = [](std::invoke_result_t<F, SPDConnection*>) {})
      -> std::invoke_result_t<F, SPDConnection*> {
    if (isClosing()) {
      drop(closed());
      throw Abandoned{};
    }
    arm(limits_.reply, connection_->socket());
    auto result = f(connection_->get());
    const bool late = disarm();
    if (late || isClosing()) {
      release(result);
      drop(late ? notAnswering(limits_.reply) : closed());
      throw Abandoned{};
    }
    return result;
  }

  // The open connection, opened on first use.
  std::expected<SPDConnection*, SpeechServiceError> open() {
    if (connection_) return connection_->get();
    if (isClosing()) return std::unexpected(closed());
    auto address = speechd_connection::Address::fromEnvironment();
    if (!address) return std::unexpected(unreachable(std::move(address.error())));
    // A server that listens answers at once; one libspeechd starts loads its modules first.
    const auto limit = address->hasServer() ? limits_.reply : limits_.start;
    const auto startedAt = std::chrono::system_clock::now();
    const auto before = speechd_socket::processSockets();
    arm(limit, -1, before, address->peer());
    auto opened = speechd_connection::Connection::open(*address, before);
    const bool late = disarm();
    if (!opened && !opened.error().closedAsItOpened) {
      if (late) throw Abandoned{};
      return std::unexpected(unreachable(std::move(opened.error().cause), startedAt));
    }
    // One that opened closes as it goes.
    if (late || isClosing()) throw Abandoned{};
    if (!opened) {
      return std::unexpected(unreachable("speech-dispatcher closed the connection as it opened", startedAt));
    }
    SPDConnection* c = opened->get();
    connection_.emplace(std::move(*opened));
    // Not spd_get_client_id: it faults on a reply cut short at the limit.
    auto id = call([](SPDConnection* s) { return speechd_connection::clientId(s); });
    if (!id) {
      drop(std::nullopt);
      return std::unexpected(unreachable(std::move(id.error())));
    }
    clientId_ = *id;
    {
      std::lock_guard lock(registry().mutex);
      registry().workers[std::size_t(clientId_)] = this;
    }
    c->callback_begin = [](std::size_t m, std::size_t client, SPDNotificationType t) {
      std::lock_guard lock(registry().mutex);
      if (const auto it = registry().workers.find(client); it != registry().workers.end()) {
        it->second->event(int(m), t);
      }
    };
    c->callback_end = c->callback_begin;
    c->callback_cancel = c->callback_begin;
    for (const auto kind : {SPD_BEGIN, SPD_END, SPD_CANCEL}) {
      call([&](SPDConnection* s) { return spd_set_notification_on(s, kind); });
    }
    return c;
  }

  // Closes the connection. The test sentences still waiting for their end
  // on it end there: cancelled when its server went, failed when it is stuck.
  void drop(const std::optional<SpeechServiceError>& stuck) {
    if (!connection_) return;
    {
      std::lock_guard lock(registry().mutex);
      registry().workers.erase(std::size_t(clientId_));
    }
    connection_.reset();
    clientId_ = -1;
    // Message ids name messages of that connection's server only.
    std::vector<std::shared_ptr<Utterance>> waiting;
    {
      std::lock_guard lock(messagesMutex_);
      for (auto& [id, utterance] : messages_) waiting.push_back(std::move(utterance));
      messages_.clear();
      early_.clear();
      ++generation_;
    }
    {
      std::lock_guard lock(mutex_);
      sentences_.clear();
    }
    for (const auto& utterance : waiting) {
      if (stuck) {
        fail(utterance, *stuck);
      } else {
        report(utterance, Ending::cancelled);
      }
    }
  }

  std::shared_ptr<Utterance> take(int id, std::uint64_t generation) {
    std::shared_ptr<Utterance> utterance;
    {
      std::lock_guard lock(messagesMutex_);
      if (generation != generation_) return nullptr;
      const auto it = messages_.find(id);
      if (it == messages_.end()) return nullptr;
      utterance = std::move(it->second);
      messages_.erase(it);
    }
    std::lock_guard lock(mutex_);
    sentences_.erase(id);
    return utterance;
  }

  void ended(int messageId, Ending ending) {
    std::shared_ptr<Utterance> utterance;
    {
      std::lock_guard lock(messagesMutex_);
      const auto it = messages_.find(messageId);
      if (it == messages_.end()) {
        early_[messageId] = ending;
        return;
      }
      utterance = std::move(it->second);
      messages_.erase(it);
    }
    {
      std::lock_guard lock(mutex_);
      sentences_.erase(messageId);
    }
    report(utterance, ending);
  }

  // The server begins a message whose sound it may already have failed to
  // open: its log says so at once, long before the sentence's time is up.
  void began(int messageId) {
    std::optional<Sentence> sentence;
    {
      std::lock_guard lock(mutex_);
      if (const auto it = sentences_.find(messageId); it != sentences_.end() && !it->second.givingUp) {
        sentence = it->second;
      }
    }
    if (!sentence || !sentence->log) return;
    const auto reason = speechd_log::playFailure(speechd_log::readFrom(*sentence->log, sentence->logOffset));
    if (!reason) return;
    {
      std::lock_guard lock(mutex_);
      const auto it = sentences_.find(messageId);
      if (it == sentences_.end() || it->second.givingUp) return;
      it->second.givingUp = true;
    }
    post(giveUp(messageId, sentence->generation, notHeard(reason, sentence->allowed)));
  }

  std::recursive_mutex ownerMutex_;
  SpeechDispatcherSynthesizer* owner_;  // null once the synthesizer went
  const std::string module_;
  const SpeechDispatcherLimits limits_;

  // Never held during a libspeechd call, nor while answering anyone.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  bool workerDone_ = false;
  bool watchdogDone_ = false;
  Call call_;
  std::function<void(const SpeechServiceError&)> running_;  // the running job's abandon
  bool stuck_ = false;  // a call outlived its limit and has not returned yet
  std::map<int, Sentence> sentences_;

  // The worker thread's own.
  std::optional<speechd_connection::Connection> connection_;
  int clientId_ = -1;

  std::mutex messagesMutex_;  // guards the three below
  std::map<int, std::shared_ptr<Utterance>> messages_;
  std::map<int, Ending> early_;  // events that came before speak recorded their message
  std::uint64_t generation_ = 0;  // counts the connections dropped

  std::thread worker_;
  std::thread watchdog_;
};

SpeechDispatcherSynthesizer::SpeechDispatcherSynthesizer(std::string module, SpeechDispatcherLimits limits)
    : worker_(Worker::start(*this, std::move(module), limits)) {}

SpeechDispatcherSynthesizer::~SpeechDispatcherSynthesizer() { worker_->close(); }

std::string SpeechDispatcherSynthesizer::voiceIdentifier(std::string_view module, std::string_view name) {
  if (name.starts_with(kProviderNamePrefix)) name.remove_prefix(kProviderNamePrefix.size());
  return "speech-dispatcher/" + std::string(module) + "/" + voice_catalog::VoiceDefinition{std::string(name), ""}.id();
}

SystemVoices SpeechDispatcherSynthesizer::availableVoices() {
  std::promise<SystemVoices> promise;
  auto answer = promise.get_future();
  requestVoices([&promise](SystemVoices voices) { promise.set_value(std::move(voices)); });
  return answer.get();
}

void SpeechDispatcherSynthesizer::requestVoices(std::move_only_function<void(SystemVoices)> done) {
  auto reply = std::make_shared<Once<SystemVoices>>(std::move(done));
  worker_->post({[worker = worker_.get(), reply] { (*reply)(worker->listVoices()); },
                 [reply](const SpeechServiceError& why) { (*reply)(std::unexpected(why)); }});
}

void SpeechDispatcherSynthesizer::checkSoundServer(
    std::move_only_function<void(std::optional<SpeechServiceError>)> done) {
  auto reply = std::make_shared<Once<std::optional<SpeechServiceError>>>(std::move(done));
  worker_->post({[worker = worker_.get(), reply] { (*reply)(worker->soundServer()); },
                 [reply](const SpeechServiceError& why) { (*reply)(why); }});
}

void SpeechDispatcherSynthesizer::speak(std::shared_ptr<Utterance> utterance) {
  worker_->post({[worker = worker_.get(), utterance] { worker->say(utterance); },
                 [worker = worker_.get(), utterance](const SpeechServiceError& why) { worker->fail(utterance, why); }});
}

void SpeechDispatcherSynthesizer::stopSpeaking() {
  worker_->post({[worker = worker_.get()] { worker->stop(); }, nullptr});
}

void SpeechDispatcherSynthesizer::updateSpeechVoices() {
  worker_->post({[] {
                   // A server that is not running reads the voices afresh when it starts.
                   if (const auto pid = serverPid()) {
                     if (::kill(*pid, SIGHUP) != 0) logger().error("cannot ask the speech service to reload its modules");
                   }
                 },
                 nullptr, true});
}

}  // namespace velmur_app
