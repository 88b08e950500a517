// The rules every store shares: type words, sort checks, the metadata filter,
// the page rule and the store check.

#include "velder/datasource/store/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/validator.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/store/in_memory_store.hpp"

namespace {

using tarvo_test::error_of;

using omblen::Json;
using velder::datasource::store::InMemoryStore;
using velder::datasource::store::Store;

// A store that keeps nothing: only the base's own rules are exercised.
class BareStore : public Store {
 public:
  // `type` becomes the answer of store_type(), so a test can choose between no type word, an empty
  // one and a real one, while the store's name stays "bare".
  explicit BareStore(std::optional<std::string> type) : Store("bare"), type_(std::move(type)) {}
  std::optional<std::string> store_type() const override { return type_; }

  Json get_workflow(const std::string&) override { throw omblen::NotImplementedError("unused"); }
  std::vector<std::string> get_jobspec_ids_for_workflow(const std::string&) override {
    throw omblen::NotImplementedError("unused");
  }
  Json get_jobspec(const std::string&) override { throw omblen::NotImplementedError("unused"); }
  std::optional<std::string> unlease_jobspec(const std::string&, const std::string&) override {
    throw omblen::NotImplementedError("unused");
  }
  std::string set_raw_data(const std::string&) override { throw omblen::NotImplementedError("unused"); }
  void set_raw_data_by_guid(const std::string&, const std::string&, bool = false) override {
    throw omblen::NotImplementedError("unused");
  }
  std::string get_raw_data(const std::string&) override { throw omblen::NotImplementedError("unused"); }
  void destroy() override {}

 protected:
  WorkflowPage do_get_workflows(const WorkflowQuery&) override { return {}; }
  void do_update_workflow(const std::string&, Json&) override {}
  std::string do_create_new_workflow_from_data(const Json&, const std::optional<std::string>&) override {
    return {};
  }
  void do_update_jobspec(const std::string&, const Json&) override {}
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>&, const Json&,
                                              const std::optional<std::string>&) override {
    return {};
  }
  std::string do_lease_jobspec(const std::string&, omblen::DateTime) override { return {}; }
  void do_renew_lease_jobspec(const std::string&, const std::string&, omblen::DateTime) override {}

 private:
  std::optional<std::string> type_;
};

// An absent type word and an empty one are treated alike. str() fails with the same message as
// get_type(), because the text form includes the type word and there is no fallback for it.
TEST(StoreType, AClassWithoutTypeWordCannotNameItself) {
  const std::string message = "Subclasses must have either a get_type() method, or specify a store_type.";
  for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("")}) {
    BareStore s(type);
    EXPECT_EQ(error_of<omblen::NotImplementedError>([&] { s.get_type(); }), message);
    EXPECT_EQ(error_of<omblen::NotImplementedError>([&] { (void)s.str(); }), message);
  }
  // Name and type are both "bare" here, so this line fixes the shape of the text but does not tell
  // which half is which.
  EXPECT_EQ(BareStore("bare").str(), "Store(bare)/bare");
}

// Sort words are compared whole: the leading "-" is part of the allowed word and case matters, so
// "Modified" is refused. Checking goes in the order given and stops at the first refusal: for
// {"modified", "guid", "created"} the first passes and the message names "guid", not "created".
TEST(ValidateSort, RestrictedStoresNameTheFirstFieldNotAllowedOthersLetEveryFieldPass) {
  // In-memory stores with the same name share their data, so a random suffix keeps this one apart
  // from stores of other tests in the process.
  InMemoryStore restricted("sorts-" + omblen::uuid1_hex());
  BareStore unrestricted("bare");
  struct Case {
    Store* store;
    std::string datatype;
    std::vector<std::string> fields;
    // The field the message must name; nullopt means the whole list passes.
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {&restricted, "workflows", {}, std::nullopt},
      {&restricted, "workflows", {"modified"}, std::nullopt},
      {&restricted, "workflows", {"-modified", "modified"}, std::nullopt},
      {&restricted, "workflows", {"created"}, "created"},
      {&restricted, "workflows", {"modified", "guid", "created"}, "guid"},
      {&restricted, "workflows", {"Modified"}, "Modified"},
      {&restricted, "jobspecs", {"anything"}, std::nullopt},  // a type without an entry is not restricted
      {&unrestricted, "workflows", {"created", "-status", "metadata"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, hence the check. The trace shows only the last field
    // of the list.
    SCOPED_TRACE(c.store->str() + " " + c.datatype + " " + (c.fields.empty() ? "" : c.fields.back()));
    // error_of gives "<no error>" when nothing is thrown, so acceptance and refusal can both be
    // checked as text.
    const std::string msg =
        error_of<omblen::NotImplementedError>([&] { c.store->validate_sort(c.datatype, c.fields); });
    if (c.refused)
      EXPECT_EQ(msg, "Sorting by " + *c.refused + " not allowed. Valid sort fields: modified, -modified");
    else
      EXPECT_EQ(msg, "<no error>");
  }
}

// Filter values are text, so each metadata value is turned into text before an exact comparison: 5
// becomes "5" and matches neither "05" nor "5.0", booleans become "True" and "False", null becomes
// "None", and an array its compact JSON. Several filters must all match; {"name", "x"} with
// {"count", "6"} is rejected for the count alone.
TEST(MetadataFilter, ComparesTheTextFormOfEachValue) {
  // "big" is 2^64 - 1, beyond the signed 64-bit range, so it comes out right only if unsigned
  // numbers are not forced through a signed type.
  const Json workflow = {{"metadata",
                          {{"count", 5},
                           {"neg", -3},
                           {"big", std::numeric_limits<std::uint64_t>::max()},
                           {"flag", true},
                           {"off", false},
                           {"none", nullptr},
                           {"name", "x"},
                           {"list", Json::array({1, "a"})}}},
                         {"status", "QUEUED"}};
  struct Case {
    Store::Filters filters;
    // True means the workflow is dropped, following the negative sense of metadata_doesnt_match.
    bool rejected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"count", "5"}}, false},
      {{{"count", "05"}}, true},
      {{{"count", "5.0"}}, true},
      {{{"neg", "-3"}}, false},
      {{{"big", "18446744073709551615"}}, false},
      {{{"flag", "True"}}, false},
      {{{"flag", "true"}}, true},
      {{{"off", "False"}}, false},
      {{{"none", "None"}}, false},
      {{{"name", "x"}}, false},
      {{{"name", "X"}}, true},
      {{{"list", "[1,\"a\"]"}}, false},
      {{{"status", "QUEUED"}}, true},  // the workflow's own status is no metadata
      {{{"name", "x"}, {"count", "6"}}, true},
      {{{"name", "x"}, {"count", "5"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.empty() ? "none" : c.filters.back().first + "=" + c.filters.back().second);
    EXPECT_EQ(Store::metadata_doesnt_match(workflow, c.filters), c.rejected);
  }
  // Without a metadata member every key counts as missing, which rejects as soon as there is one
  // filter; an empty filter list still accepts.
  EXPECT_TRUE(Store::metadata_doesnt_match(Json{{"guid", "g"}}, {{"k", "v"}}));
  EXPECT_FALSE(Store::metadata_doesnt_match(Json{{"guid", "g"}}, {}));
}

// `n` counts from 1, and a record is on the page when offset < n <= offset + limit: offset 2 with
// limit 2 keeps 3 and 4. No limit leaves the page open-ended, whereas limit 0 gives an empty page.
// In the case {kMax, kMax - 1, kMax} a plain offset + limit would wrap round to kMax - 2 and
// wrongly exclude kMax, so the rule must not depend on that sum.
TEST(Paging, ThePageHoldsNumbersAfterOffsetUpToLimit) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t n, offset;
    std::optional<std::size_t> limit;
    bool on_page;
  };
  const std::vector<Case> cases = {
      {1, 0, std::nullopt, true},
      {2, 2, 2, false},
      {3, 2, 2, true},
      {4, 2, 2, true},
      {5, 2, 2, false},
      {1, 0, 0, false},
      {11, 10, std::nullopt, true},
      {kMax, kMax - 1, kMax, true},
      {kMax, 1, kMax - 2, false},
  };
  // A missing limit is printed as 0 here, so a failure message alone cannot tell it from a real
  // limit of 0.
  for (const Case& c : cases)
    EXPECT_EQ(Store::in_page(c.n, c.offset, c.limit), c.on_page)
        << c.n << " " << c.offset << " " << c.limit.value_or(0);
}

// The list form passes when one of its validators accepts the value, so null gets through by
// null_marker and a wrapped store by is_store. Its error names the validators tried, while the
// single check reports the reason.
TEST(IsStoreValidator, AcceptsWrappedStoresOnly) {
  namespace ov = omblen::validator;
  using velder::datasource::store::as_value;
  using velder::datasource::store::validators::is_store;
  InMemoryStore s("v-" + omblen::uuid1_hex());

  EXPECT_EQ(ov::validate_param({ov::null_marker, is_store}, as_value(s)), as_value(s));
  EXPECT_TRUE(ov::validate_param({ov::null_marker, is_store}, ov::Value()).is_null());
  EXPECT_EQ(error_of<omblen::ValueError>([&] {
              ov::validate_param({ov::null_marker, is_store}, ov::Value("x"));
            }),
            "No validator in list validated x ([null, is_store])");
  // The single check puts the same detail into its message twice, so it is built once and joined
  // to itself.
  const std::string detail = "Parameter 5 failed validation (Not a store: 5)";
  EXPECT_EQ(error_of<omblen::ValueError>([&] { ov::check_argument(is_store, ov::Value(5)); }),
            "Failed to validate: " + detail + ", " + detail);
}

}  // namespace
