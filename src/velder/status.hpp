// The status words of the data-source library. No store checks a status value
// against them; they are the words that the library's own code writes and reads.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "omblen/errors.hpp"

namespace velder {

// The jobspec status words, each a member named like its word and reachable as
// a mapping from the word to itself (JOBSPEC_STATUS["queued"] == "queued").
struct JobspecStatusWords {
  static constexpr std::string_view queued = "queued";
  static constexpr std::string_view running = "running";
  static constexpr std::string_view finalizing = "finalizing";
  static constexpr std::string_view failed = "failed";
  static constexpr std::string_view succeeded = "succeeded";
  static constexpr std::string_view error = "error";
  static constexpr std::string_view cancelled = "cancelled";

  static constexpr std::array<std::string_view, 7> keys() {
    return {queued, running, finalizing, failed, succeeded, error, cancelled};
  }

  // The word stored under `key`. omblen::LookupError for a key that is none of
  // the words.
  std::string_view operator[](std::string_view key) const {
    for (std::string_view word : keys())
      if (word == key) return word;
    throw omblen::LookupError(std::string(key));
  }
};

inline constexpr JobspecStatusWords JOBSPEC_STATUS{};

// Jobspec states from which processing may (again) start, and states that end
// processing.
inline const std::set<std::string, std::less<>> INCOMPLETE_JOBSPEC_STATES{"cancelled", "error", "failed",
                                                                          "queued"};
inline const std::set<std::string, std::less<>> TERMINAL_JOBSPEC_STATES{"cancelled", "error", "failed",
                                                                        "succeeded"};

// The workflow status words. Constants only: the class cannot be constructed.
struct WorkflowStatus {
  WorkflowStatus() = delete;

  static constexpr std::string_view FAILED = "FAILED";
  static constexpr std::string_view CANCELLED = "CANCELLED";
  static constexpr std::string_view COMPLETE = "COMPLETE";
  static constexpr std::string_view QUEUED = "QUEUED";
  static constexpr std::string_view IN_PROGRESS = "IN_PROGRESS";
};

}  // namespace velder
