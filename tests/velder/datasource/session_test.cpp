// The parts of the relational layer that need no database: values, rows, the
// engine registry and, in a build without the toolkit, the placeholders.
#include "velder/datasource/session.hpp"

#include <gtest/gtest.h>

#include "omblen/errors.hpp"
#include "omblen/uuid.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/tables.hpp"

namespace velder::datasource {
namespace {

TEST(Timestamps, RoundTripAtMicrosecondResolution) {
  const omblen::DateTime t = omblen::make_datetime(2024, 2, 29, 23, 59, 58, 7);
  EXPECT_EQ(format_timestamp(t), "2024-02-29 23:59:58.000007");
  EXPECT_EQ(parse_timestamp("2024-02-29 23:59:58.000007"), t);
  EXPECT_EQ(format_timestamp(omblen::make_datetime(1999, 1, 2)), "1999-01-02 00:00:00.000000");
}

TEST(Timestamps, ReadsPostgresIsoOutput) {
  struct Case {
    const char* text;
    int micro;
  };
  // PostgreSQL drops trailing zeros of the fraction, and the fraction when it
  // is zero.
  const Case cases[] = {{"2024-05-06 07:08:09", 0},
                        {"2024-05-06 07:08:09.5", 500000},
                        {"2024-05-06 07:08:09.12345", 123450},
                        {"2024-05-06 07:08:09.123456", 123456},
                        {"2024-05-06T07:08:09.000001", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(parse_timestamp(c.text), omblen::make_datetime(2024, 5, 6, 7, 8, 9, c.micro)) << c.text;
  for (const char* bad : {"", "2024-05-06", "2024-05-06 07:08:09.", "2024-05-06 07:08:09.1234567",
                          "2024-13-06 07:08:09", "2024-05-06 07:08:09+02", "infinity", "2024-05-06 7:08:09"})
    EXPECT_THROW(parse_timestamp(bad), omblen::ValueError) << bad;
}

TEST(SqlValues, TextFormsOfCxxValues) {
  EXPECT_EQ(sql_value(std::string("it's")), "it's");
  EXPECT_EQ(sql_value("x"), "x");
  EXPECT_EQ(sql_value(true), "true");
  EXPECT_EQ(sql_value(42), "42");
  EXPECT_EQ(sql_value(-7L), "-7");
  EXPECT_EQ(sql_value(2.5), "2.5");
  EXPECT_EQ(sql_value(0.1), "0.1");
  EXPECT_EQ(sql_value(std::optional<int>()), std::nullopt);
  EXPECT_EQ(sql_value(std::optional<int>(3)), "3");
  EXPECT_EQ(sql_value(std::nullopt), std::nullopt);
  EXPECT_EQ(sql_value(omblen::make_datetime(2024, 1, 2, 3, 4, 5, 6)), "2024-01-02 03:04:05.000006");
  EXPECT_EQ(json_value(omblen::Json{{"b", 1}, {"a", "\u00e9"}}), "{\"b\":1,\"a\":\"\u00e9\"}");
  EXPECT_EQ(json_value(omblen::loads("[12345678901234567890123,-1e-05]")),
            "[12345678901234567890123,-1e-05]");
}

TEST(Rows, FieldsByNameAndKind) {
  auto columns =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"guid", "item", "n", "at", "gone"});
  const Row row(columns, {"g1", R"({"a": [1, 2]})", "12", "2024-01-02 03:04:05.5", std::nullopt});
  EXPECT_EQ(row.text("guid"), "g1");
  EXPECT_EQ(row.json("item"), (omblen::Json{{"a", {1, 2}}}));
  EXPECT_EQ(row.integer("n"), 12);
  EXPECT_EQ(row.timestamp("at"), omblen::make_datetime(2024, 1, 2, 3, 4, 5, 500000));
  EXPECT_TRUE(row.is_null("gone"));
  EXPECT_EQ(row.timestamp("gone"), std::nullopt);
  EXPECT_TRUE(row.json("gone").is_null());
  EXPECT_THROW(row.text("gone"), omblen::ValueError);
  EXPECT_THROW(row.integer("guid"), omblen::ValueError);
  EXPECT_THROW(row["nope"], omblen::LookupError);
}

TEST(TableBindings, RefuseBindingsWithoutOneKey) {
  EXPECT_THROW(Table("t", {{.name = "a", .sql_type = TEXT}}), omblen::ValueError);
  EXPECT_THROW(
      Table("t", {{.name = "a", .sql_type = TEXT, .primary_key = true}, {.name = "a", .sql_type = TEXT}}),
      omblen::ValueError);
  EXPECT_THROW(Table("t", {{.name = "a", .sql_type = TEXT, .primary_key = true},
                           {.name = "b", .sql_type = TEXT, .primary_key = true}}),
               omblen::ValueError);
}

TEST(QueueClass, OneBindingPerNameKeptInOrder) {
  const std::string alpha = "alpha_" + omblen::uuid1_hex() + "_queue";
  const Table& a = queue_class(alpha);
  const Table& b = queue_class("beta_" + omblen::uuid1_hex() + "_queue");
  EXPECT_EQ(&queue_class(alpha), &a);
  const std::vector<const Table*> all = queue_tables();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ((std::vector<const Table*>(all.end() - 2, all.end())), (std::vector<const Table*>{&a, &b}));
  ASSERT_EQ(a.columns().size(), 5u);
  EXPECT_EQ(a.primary_key().name, "guid");
  const Column* status = a.column("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sql_type, VARCHAR_64);
  EXPECT_EQ(status->default_text, std::optional<std::string>(READY));
  EXPECT_TRUE(a.column("modified")->on_update_now);
  EXPECT_FALSE(a.column("created")->on_update_now);
  EXPECT_EQ(a.column("item")->sql_type, JSONB);
  EXPECT_EQ(a.column("nope"), nullptr);
}

TEST(Engines, OnePerUrlTextMadeWithoutConnecting) {
  if (!relational_layer_available()) GTEST_SKIP() << "built without the relational toolkit";
  // Nothing listens here; making engines must not try.
  const std::string a = "postgresql://u:secret@127.0.0.1:1/x";
  const std::string b = "postgresql://u:secret@127.0.0.1:1/x?application_name=other";
  Engine& ea = get_engine_for_settings(a);
  EXPECT_EQ(&get_engine_for_settings(a), &ea);
  EXPECT_NE(&get_engine_for_settings(b), &ea);
  EXPECT_EQ(ea.connections_opened(), 0u);
  EXPECT_EQ(ea.masked_url(), "postgresql://u:***@127.0.0.1:1/x");
  EXPECT_THROW(get_engine_for_settings("postgresql:///x"), omblen::ValueError);
}

TEST(Placeholders, WithoutTheToolkitEveryEngineFailsToLoad) {
  if (relational_layer_available()) GTEST_SKIP() << "built with the relational toolkit";
  try {
    get_engine_for_settings("postgresql://db/x");
    FAIL() << "no error";
  } catch (const omblen::RuntimeError& e) {
    EXPECT_STREQ(e.what(), DATABASE_STORAGE_UNAVAILABLE);
    EXPECT_EQ(std::string(e.what()).rfind("Database storage engine was unable to load. ", 0), 0u);
  }
  EXPECT_THROW(Engine("postgresql://db/x"), omblen::RuntimeError);
  // Binding tables needs no toolkit; using them does.
  EXPECT_EQ(queue_class("jobs_queue").name(), "jobs_queue");
  EXPECT_THROW(create_queue_tables("postgresql://db/x"), omblen::RuntimeError);
}

}  // namespace
}  // namespace velder::datasource
