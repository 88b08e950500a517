// Small helpers of the Windows test programs: a private temporary folder
// (removed with its files), whole-file writes and the running account, all
// through the wide calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarvo_windows_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // UTF-8, without a trailing separator.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& data);
// The whole file, or empty when it cannot be read.
std::string read_file(const std::string& path);

// Polls `predicate` until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
std::string user_name();

}  // namespace tarvo_windows_test
