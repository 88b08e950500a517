// Small executable scripts and process checks for the tests of worker
// control, the installer and the upgrade.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace tarvo_test {

// Writes a /bin/sh script and makes it executable.
inline void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// True while the process exists and is not a zombie (a container's first
// process may never reap the orphans it inherits).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits up to `ms` for the process to be gone.
inline bool process_gone_within(pid_t pid, int ms) {
  return eventually([&] { return !process_alive(pid); }, std::chrono::milliseconds(ms),
                    std::chrono::milliseconds(10));
}

// The pid a script wrote into `file` once it exists (0 after `ms`).
inline pid_t wait_for_pid_file(const std::string& file, int ms = 5000) {
  pid_t pid = 0;
  eventually(
      [&] {
        try {
          std::string text = read_file(file);
          if (!text.empty() && text.back() == '\n') pid = static_cast<pid_t>(std::stol(text));
        } catch (...) {
        }
        return pid != 0;
      },
      std::chrono::milliseconds(ms), std::chrono::milliseconds(10));
  return pid;
}

}  // namespace tarvo_test
