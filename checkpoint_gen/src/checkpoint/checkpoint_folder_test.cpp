#include "checkpoint/checkpoint_folder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/abandoned.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/folder_tree.hpp"
#include "velmur_testing/killed_writer.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "velmur_testing/unreplaceable_output.hpp"

namespace vtts::checkpoint_gen {
namespace {

namespace fs = std::filesystem;
using ::velmur::testing::differences;
using ::velmur::testing::names_in;
using ::velmur::testing::threads_of_this_process;
using ::velmur::testing::tree_of;

// What make_checkpoint writes by default.
CheckpointSpec tool_spec() {
  CheckpointSpec spec = tiny();
  spec.tokenizer_json = unigram_tokenizer_json();
  return spec;
}

class CheckpointFolder : public ::testing::Test {
 protected:
  CheckpointFolder() {
    auto files = write_checkpoint(dir_ / "fresh", tool_spec());
    EXPECT_TRUE(files) << files.error().to_string();
    fresh_ = tree_of(dir_ / "fresh");
  }

  ::velmur::testing::TempDir dir_{"checkpoint-folder"};
  const fs::path root_ = dir_.path();
  std::map<std::string, std::string> fresh_;  // a checkpoint written into a fresh folder
};

// What -o may name, each in a folder of its own: refused before any work with
// nothing changed there or beside it, or filled with exactly the files of a
// fresh checkpoint and nothing else left beside it.
TEST_F(CheckpointFolder, FillsOnlyANewNameOrAnEmptyFolderAndKeepsAllElse) {
  const std::string is_filled = "{out} already exists and is not an empty folder";
  const std::string not_a_folder = "{out} is a link to {target}, which is not a folder; name a folder to write the "
                                   "checkpoint into";
  const struct Case {
    const char* what;
    void (*make)(const fs::path& top);
    const char* output;      // what -o names, in `top`
    const char* folder;      // the folder filled, or the one the refusal names
    const char* target;      // the link's target the refusal names
    const std::string* refusal;  // none: the checkpoint goes in place
  } cases[] = {
      {"a folder with a link to the user's file at config.json and the user's tokenizer.json",
       [](const fs::path& top) {
         std::ofstream(top / "thesis.txt") << "precious thesis draft\n";
         fs::create_directories(top / "ckpt");
         fs::create_symlink("../thesis.txt", top / "ckpt/config.json");
         std::ofstream(top / "ckpt/tokenizer.json") << "my own notes\n";
       },
       "ckpt", "ckpt", "", &is_filled},
      {"the same, named with a trailing slash",
       [](const fs::path& top) {
         fs::create_directories(top / "ckpt");
         std::ofstream(top / "ckpt/tokenizer.json") << "my own notes\n";
       },
       "ckpt/", "ckpt", "", &is_filled},
      {"a file", [](const fs::path& top) { std::ofstream(top / "ckpt") << "mine\n"; }, "ckpt", "ckpt", "", &is_filled},
      {"a link to a file",
       [](const fs::path& top) {
         std::ofstream(top / "thesis.txt") << "precious thesis draft\n";
         fs::create_symlink("thesis.txt", top / "ckpt");
       },
       "ckpt", "ckpt", "thesis.txt", &not_a_folder},
      {"a link to nothing", [](const fs::path& top) { fs::create_symlink("nowhere", top / "ckpt"); }, "ckpt", "ckpt",
       "nowhere", &not_a_folder},
      {"a link to a folder that is not empty",
       [](const fs::path& top) {
         fs::create_directories(top / "disk/ckpt");
         std::ofstream(top / "disk/ckpt/notes.txt") << "mine\n";
         fs::create_directory_symlink("disk/ckpt", top / "link");
       },
       "link", "disk/ckpt", "", &is_filled},
      {"a new name", [](const fs::path&) {}, "ckpt", "ckpt", "", nullptr},
      {"a new name in folders not made yet", [](const fs::path&) {}, "a/b/ckpt", "a/b/ckpt", "", nullptr},
      {"an empty folder", [](const fs::path& top) { fs::create_directories(top / "ckpt"); }, "ckpt", "ckpt", "",
       nullptr},
      {"an empty folder named with a trailing slash", [](const fs::path& top) { fs::create_directories(top / "ckpt"); },
       "ckpt/", "ckpt", "", nullptr},
      {"a link to an empty folder",
       [](const fs::path& top) {
         fs::create_directories(top / "disk/ckpt");
         fs::create_directory_symlink("disk/ckpt", top / "link");
       },
       "link", "disk/ckpt", "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = root_ / fmt::format("case{}", n++);
    fs::create_directories(top);
    c.make(top);
    const auto before = tree_of(top);
    const fs::path out = top.string() + "/" + c.output;
    const fs::path folder = top / c.folder;
    const bool is_link = std::string_view(c.output) == "link";
    auto files = write_checkpoint_folder(out, tool_spec());
    if (c.refusal) {
      ASSERT_FALSE(files) << "wrote over what stands at the output";
      const fs::path named = is_link ? fs::canonical(folder) : folder;
      EXPECT_EQ(files.error(), fmt::format(fmt::runtime(*c.refusal), fmt::arg("out", named.string()),
                                           fmt::arg("target", c.target)));
      EXPECT_EQ(differences(tree_of(top), before), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(differences(tree_of(folder), fresh_), std::vector<std::string>{});
    const fs::path filled = is_link ? fs::canonical(folder) : folder;
    EXPECT_EQ(files->dir, filled);
    EXPECT_EQ(files->config, filled / "config.json");
    EXPECT_EQ(files->safetensors, filled / "model.safetensors");
    EXPECT_EQ(files->tokenizer, filled / "tokenizer.json");
    EXPECT_EQ(files->voices.size(), 2u);
    for (const auto& [name, path] : files->gguf) EXPECT_EQ(path, filled / name);
    for (const fs::path& path : files->voices) EXPECT_EQ(path.parent_path(), filled / "voices");
    // The rest of `top` as it was: the link kept, nothing hidden left beside.
    auto rest = tree_of(top);
    std::erase_if(rest, [&](const auto& entry) {
      const fs::path at = top / entry.first;
      return at == folder || at.string().starts_with(folder.string() + "/");
    });
    auto rest_before = before;
    std::erase_if(rest_before, [&](const auto& entry) { return top / entry.first == folder; });
    for (fs::path up = folder.parent_path(); up != top; up = up.parent_path())
      rest_before.emplace(fs::relative(up, top).generic_string(), "folder");
    EXPECT_EQ(rest, rest_before);
  }
}

// Run in a folder of the user's, what no rename may replace is refused before
// any work: not a step taken, nothing written there, beside it or at "/".
TEST_F(CheckpointFolder, RefusesAnOutputNoRenameMayReplaceBeforeAnyWork) {
  const fs::path top = root_ / "home";
  fs::create_directories(top);
  const auto outputs = ::velmur::testing::unreplaceable_outputs(top);
  const ::velmur::testing::CurrentFolder in(outputs.current);
  const auto before = tree_of(top);
  const auto beside = names_in(root_), at_root = names_in("/");
  for (const auto& c : outputs.cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> steps;
    FolderOptions options;
    options.progress = [&](std::string_view line) { steps.emplace_back(line); };
    auto files = write_checkpoint_folder(c.output, tool_spec(), options);
    EXPECT_EQ(files ? "written" : files.error(), ::velmur::testing::refusal_of(c, "the checkpoint"));
    EXPECT_EQ(steps, std::vector<std::string>{});
    EXPECT_EQ(differences(tree_of(top), before), std::vector<std::string>{});
    EXPECT_EQ(names_in(root_), beside);
    EXPECT_EQ(names_in("/"), at_root);
  }
}

// An empty file system mounted at the output (in a mount namespace of the
// test's own): refused before any work, nothing written into it.
TEST_F(CheckpointFolder, RefusesAnEmptyMountPointBeforeAnyWork) {
  // The namespace's process is forked: no thread of the pool may run then.
  ASSERT_TRUE(tensor::set_num_threads(1));
  struct PoolBack {
    ~PoolBack() { (void)tensor::set_num_threads(0); }
  } pool_back;
  const fs::path mounted = root_ / "mnt";
  fs::create_directories(mounted);
  const auto answer = ::velmur::testing::write_onto_a_mount_point(mounted, [](const fs::path& out) {
    auto files = write_checkpoint_folder(out, tool_spec());
    return files ? std::string("written") : files.error();
  });
  if (!answer) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*answer, mounted.string() + " is a mount point and cannot be replaced; name a new folder inside it to "
                                        "write the checkpoint into");
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"fresh", "mnt"}));
}

// An empty folder made private stays so once the checkpoint fills it, also
// named through a link: the checkpoint takes its mode.
TEST_F(CheckpointFolder, TheCheckpointTakesTheModeOfTheEmptyFolderItFills) {
  const struct Case {
    const char* what;
    mode_t mode;
    bool is_link;
  } cases[] = {
      {"an empty folder of mode 700", 0700, false},
      {"a link to an empty folder of mode 700", 0700, true},
      {"an empty folder of mode 750", 0750, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = root_ / fmt::format("mode{}", n++);
    const fs::path folder = top / "disk/ckpt", out = c.is_link ? top / "link" : folder;
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.is_link) fs::create_directory_symlink(folder, out);
    auto files = write_checkpoint_folder(out, tool_spec());
    ASSERT_TRUE(files) << files.error();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(differences(tree_of(folder), fresh_), std::vector<std::string>{});
  }
}

// The user acts on the output while the checkpoint is written: the rename
// into place replaces nothing but an empty folder, and the work goes.
TEST_F(CheckpointFolder, PutsTheCheckpointInPlaceOnlyOverAnEmptyFolder) {
  const struct Case {
    const char* what;
    bool is_empty_folder_at_start;
    void (*during)(const fs::path& out, const fs::path& elsewhere);
    const char* found;
  } cases[] = {
      {"a file created at the output", false, [](const fs::path& out, const fs::path&) { std::ofstream(out) << "mine"; },
       "a file is there now"},
      {"a file put into the empty folder", true,
       [](const fs::path& out, const fs::path&) { std::ofstream(out / "notes.txt") << "mine"; },
       "it is a folder that is not empty now"},
      {"a link to an empty folder made at the output", false,
       [](const fs::path& out, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, out);
       },
       "a link is there now"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = root_ / fmt::format("case{}", n++);
    const fs::path out = top / "ckpt";
    fs::create_directories(top);
    if (c.is_empty_folder_at_start) fs::create_directories(out);
    FolderOptions options;
    options.progress = [&](std::string_view line) {
      if (line == "writing model.safetensors") c.during(out, top / "elsewhere");
    };
    auto files = write_checkpoint_folder(out, tool_spec(), options);
    ASSERT_FALSE(files) << "put in place over what the user made";
    EXPECT_EQ(files.error(), fmt::format("{}: {}; nothing there was touched: make the checkpoint again once the way "
                                         "is clear",
                                         out.string(), c.found));
    if (fs::is_symlink(out)) {
      EXPECT_EQ(fs::read_symlink(out), top / "elsewhere");
      EXPECT_TRUE(fs::is_empty(top / "elsewhere"));
    } else {
      EXPECT_EQ(::velmur::testing::read_bytes(fs::is_directory(out) ? out / "notes.txt" : out), "mine");
      if (fs::is_directory(out)) {
        EXPECT_EQ(names_in(out), std::set<std::string>{"notes.txt"});
      }
    }
    std::set<std::string> want{"ckpt"};
    if (fs::exists(top / "elsewhere")) want.insert("elsewhere");
    EXPECT_EQ(names_in(top), want);
  }
}

// Two runs to one output that both found it free, held at their last step
// until the first has put its checkpoint in place: the same checkpoint there
// lets the second succeed too; another one (another seed), or the same with a
// file of the user's added, is refused and left as it is. Nothing stays beside.
TEST_F(CheckpointFolder, TwoRunsToOneOutputBothSucceedWhenTheyWriteTheSameCheckpoint) {
  const struct Case {
    const char* what;
    std::uint64_t second_seed;
    bool user_adds_a_file;  // into the first's checkpoint, before the second puts its own
    bool second_succeeds;
  } cases[] = {
      {"the same checkpoint", 42, false, true},
      {"another seed", 7, false, false},
      {"the same checkpoint with a file of the user's added", 42, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = root_ / fmt::format("race{}", n++);
    const fs::path out = top / "ckpt";
    fs::create_directories(top);
    std::mutex mutex;
    std::condition_variable changed;
    int at_last_step = 0;
    bool first_may_go = false, second_may_go = false;
    const auto run = [&](CheckpointSpec spec, bool& may_go) {
      FolderOptions options;
      options.progress = [&](std::string_view line) {
        if (line != "putting the checkpoint in place") return;
        std::unique_lock lock(mutex);
        ++at_last_step;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return may_go; })) << "never let go";
      };
      return write_checkpoint_folder(out, spec, options);
    };
    CheckpointSpec second_spec = tool_spec();
    second_spec.seed = c.second_seed;
    auto first = std::async(std::launch::async, run, tool_spec(), std::ref(first_may_go));
    auto second = std::async(std::launch::async, run, second_spec, std::ref(second_may_go));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return at_last_step == 2; }));
      first_may_go = true;
      changed.notify_all();
    }
    const auto first_files = first.get();
    ASSERT_TRUE(first_files) << first_files.error();
    if (c.user_adds_a_file) std::ofstream(out / "notes.txt") << "mine";
    {
      std::lock_guard lock(mutex);
      second_may_go = true;
      changed.notify_all();
    }
    const auto second_files = second.get();
    EXPECT_EQ(second_files.has_value(), c.second_succeeds) << (second_files ? "" : second_files.error());
    auto want = fresh_;
    if (c.user_adds_a_file) want["notes.txt"] = "mine";
    EXPECT_EQ(differences(tree_of(out), want), std::vector<std::string>{});
    EXPECT_EQ(names_in(top), std::set<std::string>{"ckpt"});
  }
}

// A process killed at each step, the moments just before and just after the
// rename into place among them, then the same write twice: the output is
// never partial, the first rerun fills it (or, when the kill came once it was
// in place, finds it filled) and leaves nothing hidden beside it, and the
// user's look-alikes of the work folder stay.
TEST_F(CheckpointFolder, AKillAtAnyStepLeavesNothingPartialAndNothingTheNextRunLeaves) {
  // The killed runs are forked children: no thread of the pool may be
  // running then (a child would wait for it for ever).
  ASSERT_TRUE(tensor::set_num_threads(1));
  struct PoolBack {
    ~PoolBack() { (void)tensor::set_num_threads(0); }
  } pool_back;
  // make_checkpoint's files, so each step of its write, from the least work
  // they take: one flow layer of width 64. Its projections are too narrow
  // for a 256-element super-block, so the q4k file holds them unquantised:
  // quantising the default's was most of each write's cost, and the steps,
  // not the quantiser, are tested here.
  CheckpointSpec spec = tool_spec();
  spec.flow.d_model = 64;
  spec.flow.num_heads = 2;
  spec.flow.num_layers = 1;
  spec.flow.dim_feedforward = 128;
  std::vector<std::string> steps;
  FolderOptions record;
  record.progress = [&](std::string_view line) { steps.emplace_back(line); };
  ASSERT_TRUE(write_checkpoint_folder(root_ / "recorded", spec, record));
  const auto fresh = tree_of(root_ / "recorded");
  const auto paths = [](const std::map<std::string, std::string>& tree) {
    std::set<std::string> at;
    for (const auto& entry : tree) at.insert(entry.first);
    return at;
  };
  ASSERT_EQ(paths(fresh), paths(fresh_));  // the default's files, each written in a step of its own
  ASSERT_GE(steps.size(), 4u);
  ASSERT_EQ(steps[steps.size() - 2], "putting the checkpoint in place");
  ASSERT_EQ(steps.back(), "clearing the work folder");
  ASSERT_EQ(threads_of_this_process(), 1u);

  const base::NameForm form{".ckpt.partial-", ""};
  int n = 0;
  for (const auto& c : ::velmur::testing::kOutputForms) {
    for (std::size_t step = 0; step < steps.size(); ++step) {
      SCOPED_TRACE(fmt::format("{}, killed at \"{}\"", c.what, steps[step]));
      const fs::path top = root_ / fmt::format("run{}", n++);
      const auto [out, folder] = c.make(top, "ckpt");
      const fs::path beside = folder.parent_path();
      const auto users = ::velmur::testing::LookAlikes::plant(beside, form.make(), form.make(), ".ckpt.partial-notes");
      std::set<std::string> want_beside = names_in(beside);
      want_beside.insert(folder.filename());
      const std::set<std::string> want_top = top == beside ? want_beside : names_in(top);

      const auto killed_run = ::velmur::testing::kill_at_step(step, [&](const std::function<void()>& hook) {
        FolderOptions o;
        o.progress = [&](std::string_view) { hook(); };
        (void)write_checkpoint_folder(out, spec, o);
      });
      ASSERT_TRUE(killed_run) << killed_run.error();
      // Under the output's name: the checkpoint whole, or what was there.
      const auto killed = tree_of(folder);
      if (step + 1 == steps.size()) EXPECT_EQ(differences(killed, fresh), std::vector<std::string>{});
      else EXPECT_TRUE(killed.empty() && fs::is_directory(folder) == c.is_empty_folder_at_start) << killed.size();

      for (int rerun = 1; rerun <= 2; ++rerun) {
        SCOPED_TRACE(fmt::format("rerun {}", rerun));
        auto files = write_checkpoint_folder(out, spec);
        if (rerun == 1 && step + 1 != steps.size()) {
          EXPECT_TRUE(files) << files.error();
        } else {
          const fs::path named = out == folder ? out : fs::canonical(folder);
          EXPECT_EQ(files ? "" : files.error(), named.string() + " already exists and is not an empty folder");
        }
        EXPECT_EQ(names_in(beside), want_beside);
        EXPECT_EQ(names_in(top), want_top);
      }
      EXPECT_EQ(differences(tree_of(folder), fresh), std::vector<std::string>{});
      if (out != folder) {
        EXPECT_EQ(fs::read_symlink(out), folder);
      }
      EXPECT_EQ(users.changed(), std::vector<std::string>{});
      fs::remove_all(top);
    }
  }
}

}  // namespace
}  // namespace vtts::checkpoint_gen
