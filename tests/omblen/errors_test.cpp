/*
 * Pins the exact text of system errors and of exception traces, using a failed file removal as the
 * source of a real nested error.
 */
#include "omblen/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "omblen/files.hpp"
#include "support/test_support.hpp"

namespace {

TEST(OsErrorText, OneAndTwoPathForms) {
  EXPECT_EQ(omblen::os_error_text(ENOENT), "[Errno 2] No such file or directory");
  EXPECT_EQ(omblen::os_error_text(ENOENT, "/x"), "[Errno 2] No such file or directory: '/x'");
  EXPECT_EQ(omblen::os_error_text(EISDIR, "/a", "/b"), "[Errno 21] Is a directory: '/a' -> '/b'");
  EXPECT_EQ(omblen::os_error(EACCES, "/x").error_number(), EACCES);
}

TEST(ExceptionTrace, NamesTypesAndNestedCauses) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "missing";
  std::exception_ptr nested;
  try {
    omblen::rm_file(path);
  } catch (...) {
    // The exception_ptr keeps the error and its nested cause alive after the handler ends.
    nested = std::current_exception();
  }
  ASSERT_TRUE(nested);
  // One "type: message" line per level, outermost first.
  EXPECT_EQ(omblen::exception_trace(nested),
            "omblen::IOError: Failed to remove " + path +
                "\nCaused by: omblen::IOError: [Errno 2] No such file or directory: '" + path + "'");

  EXPECT_EQ(omblen::exception_trace(std::make_exception_ptr(std::runtime_error("boom"))),
            "std::runtime_error: boom");
  // An int has no what() to show, so a fixed text stands in.
  EXPECT_EQ(omblen::exception_trace(std::make_exception_ptr(42)), "unknown exception");
  EXPECT_EQ(omblen::exception_trace(nullptr), "");
}

}  // namespace
