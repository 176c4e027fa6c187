#pragma once
// The external programs the updater runs, by absolute path. The application's
// own ones sit beside its executable in the bundle (installed and in the build
// tree alike); tests point them at the build tree or at fakes.
#include <string>

namespace update_core {

struct UpdateTools {
  std::string extractor;  // bsdtar: unpacks the zip archive
  std::string codesign;   // velmur-codesign: seal and requirement check
  std::string defaults;   // velmur-defaults: writes the installation result
  std::string zsh;        // runs the installation script

  // The running program's folder's velmur-codesign and velmur-defaults, the
  // system's bsdtar and zsh.
  static UpdateTools installed();
};

}  // namespace update_core
