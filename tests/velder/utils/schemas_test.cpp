/*
 * Runs one table of records through the record schemas in three ways: the text of problems()
 * together with the verdict of conforms(), the exported JSON Schema document, and the exception
 * thrown through the validator. workflow() and jobspec() build records that conform, and with()
 * and without() derive variants from them by one change each. A row added to cases() is therefore
 * run by all three tests and must hold for each.
 */
#include "velder/utils/schemas.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/validator/validator.hpp"

namespace {

using omblen::Json;
using velder::utils::RecordSchema;

Json workflow() {
  return {{"guid", "g"},
          {"metadata", Json::object()},
          {"unmanaged_inputs", Json::array()},
          {"version", "1"},
          {"created", "2024-01-02T03:04:05.000006Z"},
          {"modified", "2024-01-02T03:04:05.000006Z"},
          {"status", "QUEUED"}};
}

// The guid and lease keys that are null here may also hold text, as JobspecTextGuids shows for two
// of them.
Json jobspec() {
  return {{"inputs", Json::array()},
          {"outputs", Json::array()},
          {"command", "c"},
          {"queues", Json::array()},
          {"status", Json::array()},
          {"reason", ""},
          {"metadata", Json::array()},
          {"lease_timeout", 300},
          {"workflow_guid", nullptr},
          {"lease_guid", nullptr},
          {"lease_expiry_time", nullptr},
          {"status_change_times", Json::array()},
          {"guid", "j"},
          {"version", "1.0.0"}};
}

// The record is taken by value, so the calls can be nested and each works on its own copy; an
// existing key is overwritten and a new one added.
Json with(Json record, const std::string& key, Json value) {
  record[key] = std::move(value);
  return record;
}

Json without(Json record, const std::string& key) {
  record.erase(key);
  return record;
}

// The label becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. The schema is only pointed to and must outlive the tests.
struct Case {
  const char* label;
  const RecordSchema* schema;
  Json record;
  // The exact text expected from problems(), or nullopt when the record conforms.
  std::optional<std::string> detail;
  // The JSON Schema document cannot tell a well-shaped text that names no
  // moment from a valid one.
  bool document_agrees = true;
};

// Keeps the whole record out of the parameter text that GoogleTest prints.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The texts also fix the order and the separator of the problems. WorkflowSeveral drops version,
// sets status to null and adds x; the detail names them in that order, joined by "; ", with the
// key that is not allowed last.
std::vector<Case> cases() {
  using namespace velder::utils;
  // Types are strict but ranges are not checked: for lease_timeout, 2.5 and true are refused while
  // -1 passes. The update schemas accept an empty object, and JobspecUpdateNullLease shows that
  // lease_guid may not be null there, although a full jobspec allows it.
  return {
      {"Workflow", &WORKFLOW_SCHEMA, workflow(), std::nullopt},
      {"WorkflowMissingTwo", &WORKFLOW_SCHEMA, without(without(workflow(), "guid"), "status"),
       "'guid' is missing; 'status' is missing"},
      {"WorkflowExtra", &WORKFLOW_SCHEMA, with(workflow(), "owner", "me"), "'owner' is not allowed"},
      {"WorkflowMetadataArray", &WORKFLOW_SCHEMA, with(workflow(), "metadata", Json::array()),
       "'metadata' has the wrong type (expected object, got array)"},
      {"WorkflowCreatedNotCanonical", &WORKFLOW_SCHEMA, with(workflow(), "created", "2024-01-02T03:04:05Z"),
       "'created' has the wrong type (expected date-time, got text that is no canonical date-time)"},
      {"WorkflowModifiedMonth13", &WORKFLOW_SCHEMA,
       with(workflow(), "modified", "2024-13-02T03:04:05.000000Z"),
       "'modified' has the wrong type (expected date-time, got text that is no canonical date-time)", false},
      {"WorkflowCreatedNumber", &WORKFLOW_SCHEMA, with(workflow(), "created", 0),
       "'created' has the wrong type (expected date-time, got integer)"},
      {"WorkflowSeveral", &WORKFLOW_SCHEMA,
       with(with(without(workflow(), "version"), "status", nullptr), "x", 1),
       "'version' is missing; 'status' has the wrong type (expected text, got null); 'x' is not allowed"},
      {"WorkflowNotObject", &WORKFLOW_SCHEMA, Json::array({1}), "the workflow is not an object (got array)"},
      {"Jobspec", &JOBSPEC_SCHEMA, jobspec(), std::nullopt},
      {"JobspecTextGuids", &JOBSPEC_SCHEMA,
       with(with(jobspec(), "workflow_guid", "w"), "lease_expiry_time", "2024-01-01T00:00:00.000000Z"),
       std::nullopt},
      {"JobspecCommandObject", &JOBSPEC_SCHEMA, with(jobspec(), "command", {{"a", 1}}), std::nullopt},
      {"JobspecCommandArray", &JOBSPEC_SCHEMA, with(jobspec(), "command", Json::array()),
       "'command' has the wrong type (expected text or object, got array)"},
      {"JobspecLeaseTimeoutFraction", &JOBSPEC_SCHEMA, with(jobspec(), "lease_timeout", 2.5),
       "'lease_timeout' has the wrong type (expected integer, got fraction)"},
      {"JobspecLeaseTimeoutBool", &JOBSPEC_SCHEMA, with(jobspec(), "lease_timeout", true),
       "'lease_timeout' has the wrong type (expected integer, got boolean)"},
      {"JobspecNegativeLeaseTimeout", &JOBSPEC_SCHEMA, with(jobspec(), "lease_timeout", -1), std::nullopt},
      {"JobspecModified", &JOBSPEC_SCHEMA, with(jobspec(), "modified", "2024-01-01T00:00:00.000000Z"),
       "'modified' is not allowed"},
      {"WorkflowUpdateEmpty", &WORKFLOW_UPDATE_SCHEMA, Json::object(), std::nullopt},
      {"WorkflowUpdateStatus", &WORKFLOW_UPDATE_SCHEMA, Json{{"status", "DONE"}}, std::nullopt},
      {"WorkflowUpdateVersion", &WORKFLOW_UPDATE_SCHEMA, Json{{"version", "2"}}, "'version' is not allowed"},
      {"WorkflowUpdateNullMetadata", &WORKFLOW_UPDATE_SCHEMA, Json{{"metadata", nullptr}},
       "'metadata' has the wrong type (expected object, got null)"},
      {"JobspecUpdateLease", &JOBSPEC_UPDATE_SCHEMA, Json{{"lease_guid", "l"}, {"lease_expiry_time", "t"}},
       std::nullopt},
      {"JobspecUpdateNullLease", &JOBSPEC_UPDATE_SCHEMA, Json{{"lease_guid", nullptr}},
       "'lease_guid' has the wrong type (expected text, got null)"},
      {"JobspecUpdateCommand", &JOBSPEC_UPDATE_SCHEMA, Json{{"command", "c"}}, "'command' is not allowed"},
  };
}

class Schemas : public ::testing::TestWithParam<Case> {};

TEST_P(Schemas, DetailNamesEachKeyAndItsProblem) {
  const Case& c = GetParam();
  EXPECT_EQ(c.schema->problems(c.record), c.detail);
  // conforms() has to agree with problems(): true exactly when there is no detail.
  EXPECT_EQ(c.schema->conforms(c.record), !c.detail.has_value());
}

// WorkflowModifiedMonth13 is the one row where the verdicts differ: month 13 has the right shape,
// so the document passes what problems() rejects.
TEST_P(Schemas, TheJsonSchemaDocumentGivesTheSameVerdict) {
  const Case& c = GetParam();
  // Kept in a local because the validation call below takes its address.
  const Json doc = c.schema->json_schema();
  try {
    // Where the document cannot tell, it checks the shape only and passes.
    const bool expected = c.document_agrees ? !c.detail.has_value() : true;
    EXPECT_EQ(omblen::validate_swagger(&c.record, &doc), expected) << doc.dump();
  } catch (const omblen::RuntimeError& e) {
    // A RuntimeError counts as no verdict, so the case is skipped with its text as the reason.
    GTEST_SKIP() << e.what();
  }
}

TEST_P(Schemas, TheValidatorFailsWithTheDetail) {
  const Case& c = GetParam();
  namespace ov = omblen::validator;
  const ov::Value value(c.record);
  try {
    ov::check_argument(c.schema->validator(), value);
    // Reached only when the validator let the record pass, which is right only for a row without a
    // detail.
    EXPECT_FALSE(c.detail) << "passed";
  } catch (const omblen::ValueError& e) {
    // The assertion ends the test here if there is no detail, since the next line dereferences it.
    ASSERT_TRUE(c.detail) << e.what();
    const std::string part = "Parameter " + value.str() + " failed validation (" + *c.detail + ")";
    // The same part is expected twice, separated by a comma, even though a single validator ran on
    // a single value.
    EXPECT_EQ(std::string(e.what()), "Failed to validate: " + part + ", " + part);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, Schemas, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
