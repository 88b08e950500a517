// The names of the files that queues and stores share with other processes:
// each is made from its parts and read back, and names that are not theirs
// are not taken for them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velder/datasource/aqueue/queue_file_names.hpp"
#include "velder/datasource/store/store_file_names.hpp"

namespace {

namespace aq = velder::datasource::aqueue;
namespace st = velder::datasource::store;

TEST(QueueFileNames, MadeAndParsed) {
  EXPECT_EQ(aq::entry_file_name(aq::EntryState::queued, "0a1b"), "queued-0a1b-ext");
  EXPECT_EQ(aq::entry_file_name(aq::EntryState::processing, "0a1b"), "processing-0a1b-ext");

  struct Case {
    const char* name;
    std::optional<aq::EntryState> state;  // absent: not an entry
    const char* guid;
  };
  const Case cases[] = {
      {"queued-0a1b-ext", aq::EntryState::queued, "0a1b"},
      {"processing-0a1b-ext", aq::EntryState::processing, "0a1b"},
      // The guid is the second "-" field, whatever follows it.
      {"queued-0a1b", aq::EntryState::queued, "0a1b"},
      {"queued-0a1b-ext-more", aq::EntryState::queued, "0a1b"},
      {"queued--ext", aq::EntryState::queued, ""},
      {"queued-", aq::EntryState::queued, ""},
      // Not entries: temporary files, other states, other cases, prefixes cut short.
      {"tmpa1B2c3", std::nullopt, ""},
      {"queued", std::nullopt, ""},
      {"processing", std::nullopt, ""},
      {"Queued-0a1b-ext", std::nullopt, ""},
      {"done-0a1b-ext", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = aq::parse_entry_file_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.state.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->state, *c.state);
    EXPECT_EQ(parsed->guid, c.guid);
    EXPECT_TRUE(aq::is_entry_file(*c.state, c.name));
    EXPECT_FALSE(aq::is_entry_file(
        *c.state == aq::EntryState::queued ? aq::EntryState::processing : aq::EntryState::queued, c.name));
  }
  // A path's directories do not count.
  EXPECT_EQ(aq::guid_of_entry_file("/var/my-queue/queue/queued-0a1b-ext"), "0a1b");
  using namespace std::string_view_literals;
  for (std::string_view guid : {"a/b"sv, "../x"sv, "a\0b"sv}) EXPECT_FALSE(aq::is_entry_guid(guid));
  EXPECT_TRUE(aq::is_entry_guid("0a1b"));
}

TEST(StoreFileNames, MadeFromTheirParts) {
  EXPECT_EQ(st::raw_file_name("r1"), "raw-r1");
  EXPECT_EQ(st::workflow_file_name("w1"), "workflow-w1-ext");
  EXPECT_EQ(st::jobspec_file_name("j1", std::string("w1")), "jobspec-j1-w1-ext");
  EXPECT_EQ(st::jobspec_file_name("j1", std::nullopt), "jobspec-j1-None-ext");
  EXPECT_EQ(st::lease_file_name("j1", "l1"), "lease-jobspec-j1-l1-ext");
  EXPECT_EQ(st::jobspec_file_pattern("j1"), "jobspec-j1-*-ext");
}

TEST(StoreFileNames, KeyFilesAreNamedByADigestOfTheKeyAlone) {
  // Name-based UUIDs in the store's own namespace (as Python's uuid.uuid5
  // gives them), so that files written by one build are found by the next.
  EXPECT_EQ(st::key_file_name("k-1"), "key-ff68a0cadbc357d59284d3ff32acd6a8");
  EXPECT_EQ(st::key_file_name("../x"), "key-8e729bb97f7e58ccad370fa9490bf117");
  const struct {
    const char* name;
    bool key;
  } cases[] = {
      {"key-0123456789abcdef0123456789abcdef", true},     {"key-0123456789ABCDEF0123456789abcdef", false},
      {"key-0123456789abcdef0123456789abcde", false},     {"key-0123456789abcdef0123456789abcdef0", false},
      {"key-0123456789abcdef0123456789abcdeg", false},    {"raw-key-0123456789abcdef0123456789abcdef", false},
      {"tmpkey-0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(st::is_key_file(c.name), c.key) << c.name;
  // A key file is no record of any other kind.
  const std::string name = st::key_file_name("k-1");
  EXPECT_TRUE(st::is_key_file(name));
  EXPECT_FALSE(st::is_workflow_file(name));
  EXPECT_FALSE(name.starts_with("raw-"));
  EXPECT_FALSE(name.starts_with("tmp"));
}

TEST(StoreFileNames, ReadBackOnlyFromTheirOwnNames) {
  struct Case {
    const char* name;
    bool workflow;                     // is_workflow_file
    bool jobspec_of_j1;                // is_jobspec_file_of(name, "j1")
    std::optional<std::string> of_w1;  // jobspec_of_workflow_file(name, "w1")
    std::optional<std::string> lease;  // lease_of_jobspec_file(name, "j1")
  };
  const Case cases[] = {
      {"workflow-w1-ext", true, false, std::nullopt, std::nullopt},
      {"workflow--ext", true, false, std::nullopt, std::nullopt},
      {"workflow-ext", false, false, std::nullopt, std::nullopt},
      {"workflow-w1", false, false, std::nullopt, std::nullopt},
      {"jobspec-j1-w1-ext", false, true, "j1", std::nullopt},
      {"jobspec-j1-None-ext", false, true, std::nullopt, std::nullopt},
      {"jobspec-j1--ext", false, true, std::nullopt, std::nullopt},
      // Another jobspec whose guid begins with "j1".
      {"jobspec-j10-w1-ext", false, false, "j10", std::nullopt},
      {"jobspec-j1-ext", false, false, std::nullopt, std::nullopt},
      {"jobspec--w1-ext", false, false, "", std::nullopt},
      {"jobspec-j1-xw1-ext", false, true, std::nullopt, std::nullopt},
      {"lease-jobspec-j1-l1-ext", false, false, std::nullopt, "l1"},
      {"lease-jobspec-j1--ext", false, false, std::nullopt, ""},
      // The lease of jobspec "j1-x", not of "j1".
      {"lease-jobspec-j1-x-l1-ext", false, false, std::nullopt, std::nullopt},
      {"lease-jobspec-j10-l1-ext", false, false, std::nullopt, std::nullopt},
      {"lease-jobspec-j1-ext", false, false, std::nullopt, std::nullopt},
      {"raw-r1", false, false, std::nullopt, std::nullopt},
      {"tmpa1B2c3", false, false, std::nullopt, std::nullopt},
      {"", false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(st::is_workflow_file(c.name), c.workflow);
    EXPECT_EQ(st::is_jobspec_file_of(c.name, "j1"), c.jobspec_of_j1);
    const auto of_w1 = st::jobspec_of_workflow_file(c.name, "w1");
    EXPECT_EQ(of_w1 ? std::optional<std::string>(*of_w1) : std::nullopt, c.of_w1);
    const auto lease = st::lease_of_jobspec_file(c.name, "j1");
    EXPECT_EQ(lease ? std::optional<std::string>(*lease) : std::nullopt, c.lease);
  }
}

}  // namespace
