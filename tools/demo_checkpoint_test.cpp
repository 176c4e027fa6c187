#include "demo_checkpoint.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmur::testing::TempDir;
using vtts::demo::Step;

// Every entry below `dir` (not following links): "d" for a folder, "l:" and
// the target for a link, "f:" and the bytes for a file.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto relative = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      entries[relative] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "d";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      entries[relative] = "f:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (ec) entries["(error)"] = ec.message();
  return entries;
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh demo written straight into a folder of the test's: what every run
// must leave at the name.
const fs::path& reference() {
  static const TempDir dir("demo-checkpoint-test");
  static const fs::path demo = [] {
    const fs::path path = dir / "demo";
    EXPECT_TRUE(vtts::checkpoint_gen::write_checkpoint(path, vtts::demo::demo_spec()));
    return path;
  }();
  return demo;
}

// The beginnings of the files a whole run writes, the later ones missing: what
// an older version that wrote in place left when it was cut short.
void plant_cut_short(const fs::path& target) {
  const auto whole = tree(reference());
  write(target / "config.json", whole.at("config.json").substr(2));
  write(target / "model.safetensors", whole.at("model.safetensors").substr(2, 1000));
  write(target / "voices" / "alice.safetensors", whole.at("voices/alice.safetensors").substr(2, 100));
}

// The files of the user's a scenario plants, found anywhere below `root`.
constexpr std::pair<std::string_view, std::string_view> kUsersFiles[] = {
    {"notes.txt", "written as it was moved aside"},
    {"mine.txt", "the user's own"},
    {"config.json", "{\"trained\": true}"},
};
std::vector<std::string> users_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& [path, what] : tree(root))
    for (const auto& [name, bytes] : kUsersFiles)
      if (fs::path(path).filename() == name && what == "f:" + std::string(bytes)) found.emplace_back(name);
  std::ranges::sort(found);
  return found;
}

// What earlier versions left when they were killed (folders of the sibling
// form without a marker: a whole demo, a demo cut short being emptied), and
// a folder of the user's by such a name that holds a file by a demo's name.
void plant_unmarked_leftovers(const fs::path& target) {
  const fs::path hidden = target.parent_path() / ("." + target.filename().string() + ".");
  fs::copy(reference(), hidden.string() + "2147483642-0123456789abcdef.tmp", fs::copy_options::recursive);
  const fs::path emptied = hidden.string() + "2147483641-0123456789abcdef.tmp";
  plant_cut_short(emptied / "old");
  fs::remove(emptied / "old" / "config.json");
  const fs::path look_alike = hidden.string() + "2147483640-0123456789abcdef.tmp";
  write(look_alike / kUsersFiles[2].first, kUsersFiles[2].second);
}

// The user's files that look like the demo's hidden folders, and a live
// run's folders of both forms: none of them is touched.
class LookAlikes {
 public:
  explicit LookAlikes(const fs::path& target)
      : parent_(target.parent_path()),
        live_sibling_(base::ClaimedFolder::create(parent_, vtts::demo::sibling_form(target))),
        live_aside_(base::ClaimedFolder::create(parent_, vtts::demo::aside_form(target))) {
    EXPECT_TRUE(live_sibling_ && live_aside_);
    if (!live_sibling_ || !live_aside_) return;
    const std::string hidden = "." + target.filename().string() + ".";
    const std::pair<fs::path, std::string_view> files[] = {
        {fs::path(hidden + "2147483645-0123456789abcdef.tmp") / "2019" / "a.jpg", "photo"},
        {fs::path(hidden + "2147483644-0123456789abcdef.aside") / "old" / "notes.txt", "mine"},
        {fs::path(hidden + "2147483643-0123456789abcdef.aside") / "config.json", "{}"},
        {target.filename().string() + ".txt", "notes"},
        {live_sibling_->path().filename() / "demo" / "config.json", "being written"},
        {live_aside_->path().filename() / "old" / "config.json", "being checked"},
    };
    for (const auto& [path, bytes] : files) {
      write(parent_ / path, bytes);
      planted_[*path.begin()] = {};
    }
    for (auto& [name, entries] : planted_) entries = tree(parent_ / name);
  }

  // Those missing or changed.
  std::vector<std::string> lost() const {
    std::vector<std::string> lost;
    for (const auto& [name, entries] : planted_)
      if (tree(parent_ / name) != entries) lost.push_back(name.string());
    return lost;
  }

  bool has(const fs::path& entry) const { return planted_.contains(entry.filename()); }

 private:
  fs::path parent_;
  std::expected<base::ClaimedFolder, std::error_code> live_sibling_;
  std::expected<base::ClaimedFolder, std::error_code> live_aside_;
  std::map<fs::path, std::map<std::string, std::string>> planted_;  // by name beside the target
};

struct Outcome {
  tensor::Result<fs::path> result;
  std::vector<std::string> told;

  bool names(const fs::path& entry) const {
    return std::ranges::any_of(told, [&](const std::string& line) {
      return line.find(entry.filename().string()) != std::string::npos;
    });
  }
};

Outcome run_demo(const fs::path& target, std::function<void(Step)> at_step = {}) {
  Outcome out;
  const vtts::demo::Hooks hooks{std::move(at_step), [&](std::string_view line) { out.told.emplace_back(line); }};
  out.result = vtts::demo::demo_checkpoint(target, hooks);
  return out;
}

// What the user does beside a run, before each of its steps.
using Meanwhile = std::function<void(const fs::path& target, Step)>;

// Runs the demo's code in a child process that SIGKILL ends just before the
// step `kill_at` picks (by its index among the steps reached, and the step),
// after `meanwhile` had its turn. True when it was killed there.
bool killed(const fs::path& target, const std::function<bool(std::size_t, Step)>& kill_at,
            const Meanwhile& meanwhile = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::size_t index = 0;
    const auto at_step = [&](Step step) {
      if (meanwhile) meanwhile(target, step);
      if (kill_at(index++, step)) ::raise(SIGKILL);
    };
    (void)vtts::demo::demo_checkpoint(target, {at_step, [](std::string_view) {}});
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void notes_at_move(const fs::path& target, Step step) {
  if (step == Step::kMoveAside) write(target / kUsersFiles[0].first, kUsersFiles[0].second);
}

// What stands at and beside the demo's name when a run starts, and what the
// user does meanwhile.
struct Scenario {
  std::string_view name;
  void (*plant)(const fs::path& target);
  Meanwhile meanwhile;
  // Whether, once the run reached these steps, the user's files stand in the
  // demo's way, so that the reruns refuse (nothing: never).
  bool (*is_refused)(std::span<const Step> reached);
};

// Named in test output by its name, not by its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"NothingAtTheName", [](const fs::path&) {}, {}, nullptr},
    {"ADemoCutShortAtTheName", plant_cut_short, {}, nullptr},
    {"WhatEarlierVersionsLeftAndALookAlike", plant_unmarked_leftovers, {}, nullptr},
    {"ADemoCutShortTheUserWritesIntoAsItIsMovedAside", plant_cut_short, notes_at_move,
     [](std::span<const Step> reached) { return std::ranges::find(reached, Step::kMoveAside) != reached.end(); }},
    {"AnAsideWithADemoCutShortLeftByAKilledRun",
     [](const fs::path& target) {
       plant_cut_short(target);
       EXPECT_TRUE(killed(target, [](std::size_t, Step step) { return step == Step::kRemoveOldFile; }));
     },
     {}, nullptr},
    {"AnAsideWithTheUsersFilesLeftByAKilledRunAndTheUsersFolderAtTheName",
     [](const fs::path& target) {
       plant_cut_short(target);
       EXPECT_TRUE(killed(target, [](std::size_t, Step step) { return step == Step::kPutBack; }, notes_at_move));
       write(target / kUsersFiles[1].first, kUsersFiles[1].second);
     },
     {}, [](std::span<const Step>) { return true; }},
};

class DemoCheckpointKilled : public testing::TestWithParam<Scenario> {};

// SIGKILL at every step of a run, then the same run twice: never a partial
// demo at the name, every rerun succeeds (or refuses the user's folder there,
// which stays as it is), the hidden folders the killed run left are gone or
// named for the user, and the user's files and look-alikes beside it stay.
TEST_P(DemoCheckpointKilled, AtAnyStepLeavesNothingTheNextRunsDoNotTakeOrName) {
  const Scenario& scenario = GetParam();
  // The killed runs are forked children, which have no thread but the one
  // that forked: the tensor pool must have no workers they would wait for.
  ASSERT_TRUE(tensor::set_num_threads(1));
  // The steps the run reaches, in order.
  std::vector<Step> steps;
  {
    TempDir root("demo-checkpoint-test");
    const fs::path target = root / "velmur-demo-checkpoint";
    scenario.plant(target);
    const LookAlikes look_alikes(target);
    (void)run_demo(target, [&](Step step) {
      if (scenario.meanwhile) scenario.meanwhile(target, step);
      steps.push_back(step);
    });
  }
  ASSERT_FALSE(steps.empty());
  for (std::size_t kill_at = 0; kill_at < steps.size(); ++kill_at) {
    // Reading changes nothing: a kill there leaves what one at the next step leaves.
    if (steps[kill_at] == Step::kListed) continue;
    SCOPED_TRACE(testing::Message() << "killed at step " << kill_at << " (" << to_string(steps[kill_at]) << ")");
    TempDir root("demo-checkpoint-test");
    const fs::path target = root / "velmur-demo-checkpoint";
    scenario.plant(target);
    const LookAlikes look_alikes(target);
    ASSERT_TRUE(killed(target, [&](std::size_t index, Step) { return index == kill_at; }, scenario.meanwhile));
    const auto users = users_files(root.path());
    const Outcome first = run_demo(target);
    const Outcome second = run_demo(target);
    const bool is_refused = scenario.is_refused && scenario.is_refused(std::span(steps).first(kill_at + 1));
    for (const Outcome* rerun : {&first, &second}) {
      if (is_refused) {
        ASSERT_FALSE(rerun->result);
        const std::string message = rerun->result.error().to_string();
        EXPECT_NE(message.find("not a demo checkpoint written by velmur-say ("), std::string::npos) << message;
      } else {
        ASSERT_TRUE(rerun->result) << rerun->result.error().to_string();
      }
    }
    if (!is_refused) {
      EXPECT_TRUE(tree(target) == tree(reference())) << "not the whole demo at the name";
    }
    EXPECT_EQ(users_files(root.path()), users);
    EXPECT_EQ(look_alikes.lost(), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(root.path())) {
      if (entry.path() == target || look_alikes.has(entry.path())) continue;
      EXPECT_TRUE(first.names(entry.path()) && second.names(entry.path()))
          << entry.path().filename() << " is left and not named";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DemoCheckpointKilled, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// Another run's sweep (or its take-over of killed runs' asides) between any
// two steps of a replacement takes nothing the replacement still uses.
TEST(DemoCheckpoint, AnotherRunsSweepAtAnyStepOfAReplacementTakesNothingOfIt) {
  TempDir root("demo-checkpoint-test");
  const fs::path target = root / "velmur-demo-checkpoint";
  plant_cut_short(target);
  std::vector<std::string> taken;
  const Outcome replaced = run_demo(target, [&](Step step) {
    base::remove_abandoned_folders(root.path(), vtts::demo::sibling_form(target));
    for (auto& aside : base::ClaimedFolder::take_over_abandoned(root.path(), vtts::demo::aside_form(target)))
      taken.push_back(fmt::format("{} at step {}", aside.path().filename().string(), to_string(step)));
  });
  ASSERT_TRUE(replaced.result) << replaced.result.error().to_string();
  EXPECT_EQ(taken, std::vector<std::string>{});
  EXPECT_TRUE(tree(target) == tree(reference()));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

// Runs started together on one folder all succeed: the later ones find the
// first one's demo in place.
TEST(DemoCheckpoint, RunsStartedTogetherAllSucceed) {
  constexpr int kRuns = 3;
  const std::pair<std::string_view, void (*)(const fs::path&)> setups[] = {
      {"nothing at the name", [](const fs::path&) {}},
      {"a demo cut short at the name", plant_cut_short},
  };
  for (const auto& [name, plant] : setups) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 5; ++round) {
      TempDir root("demo-checkpoint-test");
      const fs::path target = root / "velmur-demo-checkpoint";
      plant(target);
      std::barrier start(kRuns);
      std::vector<Outcome> outcomes(kRuns);
      std::vector<std::jthread> runs;
      for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] {
          start.arrive_and_wait();
          outcomes[i] = run_demo(target);
        });
      runs.clear();
      for (const Outcome& outcome : outcomes) EXPECT_TRUE(outcome.result) << outcome.result.error().to_string();
      EXPECT_TRUE(tree(target) == tree(reference()));
      EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
    }
  }
}

// A run started while another writes the demo waits for it, says so, and
// then speaks with the other's demo instead of writing one of its own.
TEST(DemoCheckpoint, ARunWaitsForTheOneWritingTheDemoAndUsesIts) {
  // Generous: a run that hangs fails the test in minutes, not at the suite's limit.
  constexpr auto kPatience = std::chrono::minutes(2);
  TempDir root("demo-checkpoint-test");
  const fs::path target = root / "velmur-demo-checkpoint";
  std::mutex mutex;
  std::condition_variable changed;
  bool is_waiting = false, is_done = false;
  Outcome later;
  std::jthread later_run;
  const Outcome first = run_demo(target, [&](Step step) {
    if (step != Step::kWrite || later_run.joinable()) return;
    later_run = std::jthread([&] {
      const auto tell = [&](std::string_view line) {
        const std::lock_guard lock(mutex);
        later.told.emplace_back(line);
        is_waiting = is_waiting || line.find("waiting for it") != std::string_view::npos;
        changed.notify_all();
      };
      auto result = vtts::demo::demo_checkpoint(target, {{}, tell});
      const std::lock_guard lock(mutex);
      later.result = std::move(result);
      is_done = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return is_waiting || is_done; }))
        << "the later run neither said it waits nor ended";
  });
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kPatience, [&] { return is_done; })) {
      ADD_FAILURE() << "the later run did not end once the first one had";
      // It can be neither joined nor left running on this test's objects.
      std::fflush(stdout);
      std::_Exit(EXIT_FAILURE);
    }
  }
  later_run = {};
  ASSERT_TRUE(first.result) << first.result.error().to_string();
  ASSERT_TRUE(later.result) << later.result.error().to_string();
  const auto waiting =
      fmt::format("velmur-say: another run is writing the demo checkpoint {}; waiting for it", target.string());
  EXPECT_EQ(later.told, std::vector<std::string>{waiting});
  EXPECT_TRUE(tree(target) == tree(reference()));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

// What goes while the folder is read (another run moving it aside, emptying
// it) was never there: it is not something the demo did not write.
TEST(DemoCheckpoint, AnEntryGoneWhileTheFolderIsReadIsNotForeign) {
  const std::pair<std::string_view, fs::path> cases[] = {
      {"a file", "model.safetensors"},
      {"a folder", "voices"},
      {"the whole folder", ""},
  };
  for (const auto& [name, gone] : cases) {
    SCOPED_TRACE(name);
    TempDir root("demo-checkpoint-test");
    const fs::path target = root / "velmur-demo-checkpoint";
    plant_cut_short(target);
    bool is_gone = false;
    const Outcome outcome = run_demo(target, [&](Step step) {
      if (step != Step::kListed || is_gone) return;
      fs::remove_all(target / gone);
      is_gone = true;
    });
    ASSERT_TRUE(is_gone);
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    EXPECT_TRUE(tree(target) == tree(reference()));
  }
}

// A file of the user's that takes the name of a demo file after that file
// was compared, and a folder of theirs that takes the voices folder's name
// (through a link), are never removed for it: a name goes only while it means
// the file compared.
TEST(DemoCheckpoint, AFileThatTakesADemoFilesNameOnceComparedStays) {
  TempDir root("demo-checkpoint-test");
  const fs::path target = root / "velmur-demo-checkpoint";
  const fs::path users = root / "users-voices";
  plant_cut_short(target);
  // A copy of the demo's voice bytes of the user's own, which a removal
  // that followed the link would take.
  write(users / "alice.safetensors", tree(reference()).at("voices/alice.safetensors").substr(2, 100));
  const auto users_before = tree(users);
  bool is_swapped = false;
  const Outcome outcome = run_demo(target, [&](Step step) {
    if (step != Step::kRemoveOldFile || is_swapped) return;
    is_swapped = true;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().ends_with(".aside")) {
        const fs::path old = e.path() / "old";
        for (const char* name : {"config.json", "model.safetensors"}) {
          write(old / (std::string(name) + ".mine"), "mine");
          fs::rename(old / (std::string(name) + ".mine"), old / name);
        }
        fs::rename(old / "voices", old / "voices.was");
        fs::create_directory_symlink(users, old / "voices");
      }
  });
  ASSERT_TRUE(is_swapped);
  // What is not the demo's goes back to the name, and the run refuses it.
  ASSERT_FALSE(outcome.result);
  std::ifstream config(target / "config.json"), model(target / "model.safetensors");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "mine");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), "mine");
  EXPECT_TRUE(fs::is_symlink(target / "voices"));
  EXPECT_TRUE(tree(users) == users_before);
}

}  // namespace
