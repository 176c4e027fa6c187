// speech-dispatcher output module "velmur": loads the Velmur speech provider
// through its factory and serves the module protocol on stdin/stdout.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "platform/speech_provider.hpp"
#include "speechd_module/module_session.hpp"
#include "tensor/heap.hpp"
#include "voice_catalog/voice_catalog.hpp"

namespace sp = platform::speech_provider;

namespace {

// The provider is installed at <prefix>/VELMUR_PROVIDER_RELPATH, the module
// program in <prefix>/bin. VELMUR_SPEECH_PROVIDER names another one (tests).
std::filesystem::path providerPath() {
  if (const char* p = std::getenv("VELMUR_SPEECH_PROVIDER"); p && *p) return p;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / VELMUR_PROVIDER_RELPATH;
}

}  // namespace

int main() {
  // Before the provider starts any thread: every utterance's buffers then come
  // from huge pages kept for reuse (fresh 4 KiB pages cost about 5 ms a
  // megabyte on virtual machines, much of a first sentence's wait).
  (void)tensor::use_huge_page_heap();
  // stdout carries the protocol only. The session writes it from two threads
  // under its own lock: nothing else may flush it, as reading std::cin or
  // writing std::cerr does while they are tied to it.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  std::cerr.tie(nullptr);
  const platform::log::Logger log("com.tarvo.velmurmac", "speechd-module");
  const auto path = providerPath();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::unique_ptr<sp::AudioUnitFactory> factory;
  std::unique_ptr<sp::SpeechSynthesisProviderAudioUnit> unit;
  std::string failure;
  if (!library) {
    failure = std::string("cannot load the speech provider: ") + dlerror();
  } else if (auto entry = reinterpret_cast<sp::ExtensionEntry>(dlsym(library, sp::kExtensionEntrySymbol)); !entry) {
    failure = path.string() + " exports no " + sp::kExtensionEntrySymbol;
  } else {
    factory.reset(entry());
    sp::ExtensionContext context;
    if (factory) factory->beginRequest(context);
    std::unique_ptr<sp::PlatformError> error;
    // Subtype and manufacturer as the provider declares them ('vlmr', 'Trvo').
    sp::AudioComponentDescription description;
    description.componentSubType = sp::fourCharCode("vlmr");
    description.componentManufacturer = sp::fourCharCode("Trvo");
    if (factory) unit = factory->createAudioUnit(description, &error);
    if (!unit) failure = error ? error->localizedDescription() : "the speech provider created no audio unit";
  }
  if (!unit) {
    log.error(failure);
    // Answer INIT with the reason, then leave: the server drops the module.
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "INIT") {
        std::cout << "399-Velmur: " << failure << "\n399 ERR CANT INIT MODULE\n" << std::flush;
      } else if (line == "QUIT") {
        std::cout << "210 OK QUIT\n" << std::flush;
        break;
      } else {
        std::cout << "300 ERROR UNKNOWN COMMAND\n" << std::flush;
      }
    }
    return 1;
  }
  // The provider reads the same catalogue, beside this program: its voices
  // carry the catalogue's identifiers.
  speechd_module::SessionOptions options;
  for (const auto& entry : voice_catalog::voiceCatalog()) {
    if (entry.locale == "characters") options.characterVoices.push_back(entry.id());
  }
  int status = 0;
  {
    speechd_module::ModuleSession session(std::cin, std::cout, *unit, options);
    status = session.run();
  }
  unit.reset();
  factory.reset();
  // The provider's threads may still hold code of the library: keep it loaded.
  return status;
}
