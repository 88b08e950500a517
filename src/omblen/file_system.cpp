/*
 * Repeats write() from the first byte not yet sent, so a short write is carried on.
 */
#include "omblen/file_system.hpp"

namespace omblen {

int FileSystem::write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = 0;
    if (int err = write(fd, data.data() + done, data.size() - done, n); err != 0) return err;
    done += n;
  }
  return 0;
}

}  // namespace omblen
