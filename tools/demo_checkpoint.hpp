#pragma once
// The demo checkpoint velmur-say speaks with when no -m is given: seeded
// random weights in the real layout, written on first use to a folder of a
// fixed name. What stands at that name gives way only when it is the demo's.
//
// The demo is written into a subfolder of a claimed sibling and renamed into
// place while the claim is held, so the folder appears whole or not at all
// and a run killed on the way leaves a claimed sibling the next sweep takes.
// A demo cut short at the name (every file the demo's bytes or a beginning of
// them) is moved into a claimed folder of its own form ("aside") and emptied
// there; a run that finds an aside no live run holds takes it over and
// finishes its work: the demo's files go, anything else goes back to the name
// or is named for the user. What earlier versions left unmarked when they
// were killed goes where its bytes prove it the demo's. Runs that write the
// demo in one folder take turns.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/abandoned.hpp"
#include "checkpoint/checkpoint_gen.hpp"
#include "tensor/result.hpp"

namespace vtts::demo {

// The moments a run acts on the folder, in the order a replacement reaches
// them; the step hook is called just before each.
enum class Step : int {
  kSweep = 1,        // removes the siblings of killed runs
  kTakeOver = 2,     // takes over the asides of killed runs
  kListed = 3,       // a folder's names were read; each is examined next
  kCreateSibling = 4,
  kWrite = 5,        // writes the demo into the sibling
  kCreateAside = 6,
  kMoveAside = 7,    // moves the demo cut short into the aside
  kRemoveOldFile = 8,     // removes one of its files (once per file)
  kRemoveOldFolders = 9,  // removes its emptied folders
  kPutBack = 10,     // moves what is not the demo's back to the name
  kRemoveAside = 11,
  kPlace = 12,       // renames the demo into place
  kRemoveSibling = 13,
};
[[nodiscard]] std::string_view to_string(Step step) noexcept;

struct Hooks {
  // Called before each step; nothing in the program. A test kills the run there.
  std::function<void(Step)> at_step;
  // Lines for the user (progress, waiting, what was found and left where);
  // nothing: standard error.
  std::function<void(std::string_view)> tell;
};

// What velmur-say writes: the tiny seeded checkpoint with its unigram tokenizer.
[[nodiscard]] checkpoint_gen::CheckpointSpec demo_spec();
// The files the demo writes, relative to its folder.
[[nodiscard]] std::vector<std::filesystem::path> demo_files(const checkpoint_gen::CheckpointSpec& spec);

// The forms of the hidden folders beside `dir`: the claimed siblings the demo
// is written in, and the asides a demo cut short is moved into.
[[nodiscard]] base::NameForm sibling_form(const std::filesystem::path& dir);
[[nodiscard]] base::NameForm aside_form(const std::filesystem::path& dir);

// The demo at `dir` (an absolute path), written or completed there when what
// stands there is the demo's; refused, and left as it is, when it is not.
[[nodiscard]] tensor::Result<std::filesystem::path> demo_checkpoint(const std::filesystem::path& dir,
                                                                    const Hooks& hooks = {});

}  // namespace vtts::demo
