#pragma once
// The external programs the updater runs, by absolute path. The installed
// defaults sit beside the application's own programs; tests point them at the
// build tree or at fakes.
#include <string>

namespace update_core {

struct UpdateTools {
  std::string extractor;  // bsdtar: unpacks the zip archive
  std::string codesign;   // velmur-codesign: seal and requirement check
  std::string defaults;   // velmur-defaults: writes the installation result
  std::string zsh;        // runs the installation script

  // The paths of an installed system (the install prefix's bin folder).
  static UpdateTools installed();
};

}  // namespace update_core
