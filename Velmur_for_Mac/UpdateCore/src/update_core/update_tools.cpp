#include "update_core/update_tools.hpp"

#ifndef VELMUR_TOOL_DIR
#define VELMUR_TOOL_DIR "/usr/local/bin"
#endif

namespace update_core {

UpdateTools UpdateTools::installed() {
  return UpdateTools{
      .extractor = "/usr/bin/bsdtar",
      .codesign = VELMUR_TOOL_DIR "/velmur-codesign",
      .defaults = VELMUR_TOOL_DIR "/velmur-defaults",
      .zsh = "/bin/zsh",
  };
}

}  // namespace update_core
