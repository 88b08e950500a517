/*
 * Checks that the jobspec status table maps each of its words to itself, throws for an unknown key
 * and knows the words of the incomplete and terminal state lists.
 */
#include "velder/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "omblen/errors.hpp"

namespace {

static_assert(!std::is_default_constructible_v<velder::WorkflowStatus>,
              "WorkflowStatus holds constants only");

TEST(JobspecStatus, EveryWordMapsToItselfAndNothingElseIsAKey) {
  for (std::string_view word : velder::JobspecStatusWords::keys())
    EXPECT_EQ(velder::JOBSPEC_STATUS[word], word);
  // The loop alone would still pass if a word were dropped.
  EXPECT_EQ(velder::JOBSPEC_STATUS.keys().size(), 7u);
  EXPECT_THROW(velder::JOBSPEC_STATUS["Queued"], omblen::LookupError);
  for (const auto& s : velder::INCOMPLETE_JOBSPEC_STATES) EXPECT_NO_THROW(velder::JOBSPEC_STATUS[s]) << s;
  for (const auto& s : velder::TERMINAL_JOBSPEC_STATES) EXPECT_NO_THROW(velder::JOBSPEC_STATUS[s]) << s;
}

}  // namespace
