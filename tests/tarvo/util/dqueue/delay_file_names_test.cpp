// The names of the delay queue's entry files: made from a job id and a delay,
// and read back, with the names that are not entries refused.

#include "tarvo/util/dqueue/delay_file_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "omblen/errors.hpp"

namespace {

using namespace tarvo::util::dqueue;

TEST(DelayFileNames, GoodAndBadNames) {
  EXPECT_EQ(requeue_file_name("j1", 30), "requeue_j1_30_ext");
  EXPECT_EQ(requeue_file_name("j1", 2.5), "requeue_j1_2.5_ext");

  struct Case {
    const char* name;
    bool entry;                       // is_entry_file_name
    bool of_j1;                       // is_entry_file_of(name, "j1")
    std::optional<EntryName> parsed;  // absent: parse_entry_file_name refuses it
  };
  const Case cases[] = {
      {"requeue_j1_30_ext", true, true, EntryName{"j1", 30}},
      {"requeue_j1_2.5_ext", true, true, EntryName{"j1", 2.5}},
      {"requeue_j1_1e-05_ext", true, true, EntryName{"j1", 1e-05}},
      {"requeue_j2_30_ext", true, false, EntryName{"j2", 30}},
      {"requeue_j10_30_ext", true, false, EntryName{"j10", 30}},
      // Entries by their shape, refused when read: no number, too many fields.
      {"requeue_j1_x_ext", true, true, std::nullopt},
      {"requeue_j1__ext", true, true, std::nullopt},
      {"requeue_j1_nan_ext", true, true, std::nullopt},
      {"requeue_j_1_30_ext", true, false, std::nullopt},
      // Not entries.
      {"requeue_j1_ext", false, false, std::nullopt},
      {"requeue_30_ext", false, false, std::nullopt},
      {"requeue_j1_30", false, false, std::nullopt},
      {"queued-0a1b-ext", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_entry_file_name(c.name), c.entry);
    EXPECT_EQ(is_entry_file_of(c.name, "j1"), c.of_j1);
    if (!c.entry) continue;  // the queue reads only the names it lists as entries
    if (c.parsed) {
      const EntryName e = parse_entry_file_name(c.name);
      EXPECT_EQ(e.job_id, c.parsed->job_id);
      EXPECT_EQ(e.delay, c.parsed->delay);
    } else {
      EXPECT_THROW(parse_entry_file_name(c.name), omblen::ValueError);
    }
  }
}

}  // namespace
