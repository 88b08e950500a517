// The trace a record carries for the exception it was logged with.

#include "omblen/log/record.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <string>

#include "omblen/errors.hpp"

namespace {

using omblen::log::exception_info;
using omblen::log::ExceptionInfo;

// Checks the trace text that exception_info builds from an exception in flight and the place where
// it was logged. The tests note the line of each throw beforehand, catch the exception, and
// compare the trace with those lines and this file name.
const std::string HERE = std::source_location::current().file_name();

// The default argument is evaluated where the function is called, so the trace names the caller's
// line. Call it inside a catch block, as std::current_exception() is null elsewhere.
ExceptionInfo info_of_current(std::source_location logged = std::source_location::current()) {
  return exception_info(std::current_exception(), logged);
}

TEST(ExceptionTrace, NamesEveryCauseInnermostFirstWithWhereEachWasThrownAndEndsWithKindAndMessage) {
  int inner_line = 0, middle_line = 0, outer_line = 0, logged_line = 0;
  ExceptionInfo info;
  try {
    try {
      try {
        inner_line = __LINE__ + 1;
        throw omblen::os_error(2, "/no/such");
      } catch (...) {
        middle_line = __LINE__ + 1;
        // Wraps the exception being handled inside the new one, which builds the chain of causes
        // that the trace walks.
        std::throw_with_nested(omblen::ValueError("cannot read the record"));
      }
    } catch (...) {
      outer_line = __LINE__ + 1;
      std::throw_with_nested(omblen::RuntimeError("the job failed"));
    }
  } catch (...) {
    logged_line = __LINE__ + 1;
    info = info_of_current();
  }
  EXPECT_EQ(info.type, "omblen::RuntimeError");
  EXPECT_EQ(info.value, "the job failed");
  const auto at = [](int line) { return HERE + ":" + std::to_string(line); };
  // The + 1 keeps the newline in the header, so the rest begins with the first cause.
  const std::string header = info.trace.substr(0, info.trace.find('\n') + 1);
  EXPECT_EQ(header.rfind("Exception logged at " + at(logged_line) + " in ", 0), 0u) << header;
  EXPECT_TRUE(header.ends_with("_Test::TestBody, causes innermost first:\n")) << header;
  // The outermost exception has only its throw site in the indented part, because its kind and
  // message form the last line.
  EXPECT_EQ(info.trace.substr(header.size()),
            "  omblen::IOError: [Errno 2] No such file or directory: '/no/such' thrown at " + at(inner_line) +
                "\n"
                "  omblen::ValueError: cannot read the record thrown at " +
                at(middle_line) +
                "\n"
                "  thrown at " +
                at(outer_line) +
                "\n"
                "omblen::RuntimeError: the job failed\n");
}

TEST(ExceptionTrace, OtherExceptionsHaveNoThrowSiteAndUnknownOnesAreNamedSo) {
  ExceptionInfo info;
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    info = info_of_current();
  }
  EXPECT_EQ(info.type, "std::out_of_range");
  EXPECT_EQ(info.trace.substr(info.trace.find('\n') + 1), "std::out_of_range: index 7\n");

  try {
    // An int has neither a message nor a throw site to report.
    throw 42;
  } catch (...) {
    info = info_of_current();
  }
  EXPECT_EQ(info.type, "unknown exception");
  EXPECT_TRUE(info.trace.ends_with(":\nunknown exception\n")) << info.trace;
  EXPECT_EQ(info.trace.find("Traceback"), std::string::npos);
}

}  // namespace
