// velmur-defaults write <domain> <key> <value>: stores a text value in a
// domain's user defaults (the installation script records its result this way).
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "defaults/defaults_store.hpp"

namespace {
void usage(std::FILE* to) { fmt::print(to, "usage: velmur-defaults write <domain> <key> <value>\n"); }
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    usage(stdout);
    return 0;
  }
  if (argc != 5 || std::string_view(argv[1]) != "write") {
    if (argc >= 2 && std::string_view(argv[1]) != "write") {
      fmt::print(stderr, "velmur-defaults: unknown command \"{}\"\n", argv[1]);
    } else {
      fmt::print(stderr, "velmur-defaults: write needs a domain, a key and a value\n");
    }
    usage(stderr);
    return 2;
  }
  auto store = defaults::DefaultsStore::open(argv[2]);
  if (!store) {
    fmt::print(stderr, "velmur-defaults: {}\n", store.error());
    return 1;
  }
  if (auto written = store->set_string(argv[3], argv[4]); !written) {
    fmt::print(stderr, "velmur-defaults: {}\n", written.error());
    return 1;
  }
  return 0;
}
