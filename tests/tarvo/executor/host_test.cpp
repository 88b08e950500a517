/*
 * Runs the host helpers against real files, with a fresh temporary folder for each test that
 * touches the disk. Failures are compared as errno values or as the whole text that
 * omblen::os_error builds, so in the latter case code and path both have to match. read_all turns
 * positional reads into strings that the tests can compare.
 */
#include "tarvo/executor/host.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "omblen/errors.hpp"
#include "omblen/platform.hpp"
#include "support/test_support.hpp"

namespace tarvo::executor::host {
namespace {

using tarvo_test::TempDir;
using tarvo_test::write_file;

// Sizes the buffer for n bytes, then cuts it to the count read_at reports, so a read across the
// end gives a short string: offset 8 and n 10 in a 10-byte file give the last 2 bytes.
std::string read_all(const ReadOnlyFile& f, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  out.resize(f.read_at(offset, out.data(), n));
  return out;
}

TEST(Host, TheKernelsNameIsThePlatformsOwn) {
  EXPECT_EQ(os_type(), omblen::IS_WINDOWS ? "Windows" : "Linux");
}

TEST(Host, WritableFoldersAndFilesAndTheErrorOfAMissingOne) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_EQ(writable(dir.path()), 0);
  EXPECT_EQ(writable(dir / "f"), 0);
  EXPECT_EQ(writable(dir / "missing"), ENOENT);
  EXPECT_EQ(writable(dir / "missing/below"), ENOENT);
}

TEST(Host, AnEntryIsPresentUntilRemoved) {
  TempDir dir;
  EXPECT_TRUE(entry_present(dir.path()));
  EXPECT_FALSE(entry_present(dir / "f"));
  write_file(dir / "f", "x");
  EXPECT_TRUE(entry_present(dir / "f"));
  std::filesystem::remove(tarvo_test::utf8_path(dir / "f"));
  EXPECT_FALSE(entry_present(dir / "f"));
}

// Reads at offsets see the bytes there and an end; the file stays readable
// while the log handler turns it (renames it and makes a new one), which a
// Windows handle shared for reading only would refuse.
TEST(Host, AReadOnlyFileReadsAtOffsetsAndLetsTheFileBeTurned) {
  TempDir dir;
  write_file(dir / "log", "0123456789");
  ReadOnlyFile f(dir / "log");
  EXPECT_EQ(f.size(), 10u);
  EXPECT_EQ(read_all(f, 3, 4), "3456");
  EXPECT_EQ(read_all(f, 8, 10), "89");
  EXPECT_EQ(read_all(f, 10, 4), "");

  std::filesystem::rename(tarvo_test::utf8_path(dir / "log"), tarvo_test::utf8_path(dir / "log.1"));
  write_file(dir / "log", "new");
  // f was opened before the rename, so it must still give the old ten bytes although the path now
  // leads to a file holding "new".
  EXPECT_EQ(read_all(f, 0, 10), "0123456789");
  EXPECT_EQ(tarvo_test::read_file(dir / "log"), "new");
}

TEST(Host, AReadOnlyFileOfAFolderOrOfNothingNamesThePathAndTheError) {
  TempDir dir;
  const auto error_of = [](const std::string& path) {
    try {
      // size() is called inside the try as well, so an error counts whether it comes on opening or
      // on first use.
      ReadOnlyFile f(path);
      (void)f.size();
    } catch (const omblen::IOError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(dir / "missing"), omblen::os_error(ENOENT, dir / "missing").what());
  EXPECT_EQ(error_of(dir.path()), omblen::os_error(EISDIR, dir.path()).what());
}

}  // namespace
}  // namespace tarvo::executor::host
