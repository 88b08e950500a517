// The filesystem queue's directory watch on Windows (ReadDirectoryChangesW)
// under wine: which changes wake a wait, and that none is lost between the
// start of the watch and the wait.
#include "velder/datasource/aqueue/dir_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "omblen/unicode.hpp"
#include "windows_test_support.hpp"
// After our headers: windows.h defines names (ERROR) that they use.
#include <windows.h>

namespace {

using velder::datasource::aqueue::DirWatch;
using namespace std::chrono_literals;

bool queued(std::string_view name) { return name.starts_with("queued-"); }

std::filesystem::path fs_path(const std::string& utf8) {
  std::u16string w = omblen::utf8_to_utf16(utf8);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
}

TEST(WindowsDirWatch, WakesForAMatchingNameOnly) {
  tarvo_windows_test::TempDir dir;
  DirWatch watch(dir.path(), queued);
  ASSERT_TRUE(watch.watching());
  tarvo_windows_test::write_file(dir.path() + "\\tmp-1", "x");
  EXPECT_FALSE(watch.wait(1s));

  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    tarvo_windows_test::write_file(dir.path() + "\\queued-\u00e9-ext", "{}");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.wait(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  writer.join();
}

TEST(WindowsDirWatch, KeepsWhatCameBeforeTheWaitAndSeesRenames) {
  tarvo_windows_test::TempDir dir;
  tarvo_windows_test::write_file(dir.path() + "\\tmp-2", "x");
  DirWatch watch(dir.path(), queued);
  ASSERT_TRUE(watch.watching());
  std::filesystem::rename(fs_path(dir.path() + "\\tmp-2"), fs_path(dir.path() + "\\queued-2-ext"));
  EXPECT_TRUE(watch.wait(10s));
}

}  // namespace
