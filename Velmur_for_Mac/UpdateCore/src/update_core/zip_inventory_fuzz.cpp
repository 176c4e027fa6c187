// Fuzzes the update archive's structure check: the input is the archive.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "update_core/zip_inventory.hpp"

// Each input becomes the whole archive in an anonymous in-memory file, which validate reaches
// through its /proc/self/fd path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    // A failed write leaves a shorter archive, which is still validated.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)update_core::ZipInventory::validate("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return 0;
}
