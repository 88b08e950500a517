#include "velder/datasource/database_url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "omblen/errors.hpp"

namespace velder::datasource {
namespace {

TEST(ParseDatabaseUrl, KeywordsOfTheUrlsTheSystemBuilds) {
  struct Case {
    const char* url;
    ConnectionParams params;
  };
  const Case cases[] = {
      {"postgresql://db/postgres", {{"host", "db"}, {"dbname", "postgres"}}},
      {"postgresql://db:5432/jobs?options=-c+lock_timeout%3D5s+-c+search_path%3Dwork",
       {{"host", "db"},
        {"port", "5432"},
        {"dbname", "jobs"},
        {"options", "-c lock_timeout=5s -c search_path=work"}}},
      // postgres_url with lock_timeout passed but absent.
      {"postgresql://db/postgres?options=", {{"host", "db"}, {"dbname", "postgres"}, {"options", ""}}},
      {"postgres://u@127.0.0.1:6000/postgres",
       {{"user", "u"}, {"host", "127.0.0.1"}, {"port", "6000"}, {"dbname", "postgres"}}},
      // Credentials are percent-decoded; ":" "@" "/" in them cannot move the host.
      {"postgresql://us%40er:p%3Aw%2F%40d@db/x",
       {{"user", "us@er"}, {"password", "p:w/@d"}, {"host", "db"}, {"dbname", "x"}}},
      {"postgresql://u:@db/x", {{"user", "u"}, {"password", ""}, {"host", "db"}, {"dbname", "x"}}},
      // "+" is a blank only in the query.
      {"postgresql://a+b@db/x+y?application_name=a+b%2Bc",
       {{"user", "a+b"}, {"host", "db"}, {"dbname", "x+y"}, {"application_name", "a b+c"}}},
      {"postgresql://[::1]:5433/x", {{"host", "::1"}, {"port", "5433"}, {"dbname", "x"}}},
      {"postgresql://h1:5432,h2/x", {{"host", "h1,h2"}, {"port", "5432,"}, {"dbname", "x"}}},
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/x", {{"host", "/var/run/postgresql"}, {"dbname", "x"}}},
      // The query wins over the other parts; a keyword twice keeps the last.
      {"postgresql://db/x?dbname=y&sslmode=disable&sslmode=require",
       {{"host", "db"}, {"dbname", "y"}, {"sslmode", "require"}}},
      {"postgresql://db", {{"host", "db"}}},
      {"postgresql://db/x#fragment", {{"host", "db"}, {"dbname", "x"}}},
      {"postgresql://db/x?&options=a&", {{"host", "db"}, {"dbname", "x"}, {"options", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_database_url(c.url), c.params);
  }
}

TEST(ParseDatabaseUrl, RefusesWhatLibpqCouldMisreadAndMasksThePassword) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"mysql://u:secret@db/x", "scheme mysql is not postgresql"},
      {"db/x", "no scheme"},
      {"postgresql://u:secret@db:54x2/x", "the port is not a number"},
      {"postgresql://u:secret@db:0/x", "the port is not from 1 to 65535"},
      {"postgresql://u:secret@db:65536/x", "the port is not from 1 to 65535"},
      {"postgresql://u:secret@db:5432,db2:99999999999/x", "the port is not from 1 to 65535"},
      {"postgresql://u:secret@db/x%zz", "bad percent-escape in the database name"},
      {"postgresql://u:secret@db/x%2", "bad percent-escape in the database name"},
      {"postgresql://u:secret@db/x?options=%00", "bad percent-escape in the query"},
      {"postgresql://u:secret@db/x?options", "a query pair without ="},
      {"postgresql://u:secret@db/x?=v", "a query pair without a keyword"},
      {"postgresql://u:secret@[::1/x", "unclosed [ in the host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_database_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Not a PostgreSQL URL: " + mask_password(c.url) + " (" + c.reason + ")");
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

TEST(MaskPassword, HidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"postgresql://u:secret@db:5432/x?options=a", "postgresql://u:***@db:5432/x?options=a"},
      {"postgresql://u:s%40c:r@db/x", "postgresql://u:***@db/x"},
      {"postgresql://u@db/x", "postgresql://u@db/x"},
      {"postgresql://db/x?user=a:b@c", "postgresql://db/x?user=a:b@c"},
      {"postgresql://u:@db/x", "postgresql://u:***@db/x"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_password(c.url), c.masked) << c.url;
}

TEST(CheckDatabaseUrl, FailsWithTheValidatorsMessageWithoutThePassword) {
  EXPECT_NO_THROW(check_database_url("postgresql://u:secret@db:5432/x?options=-c+lock_timeout%3D5s"));
  // libpq's failover form: each host is checked.
  EXPECT_NO_THROW(check_database_url("postgresql://u:secret@h1:5432,[fd00::2]:5433,h3/x?options="));
  for (const char* url : {"postgresql://u:sec ret@db/x", "postgresql:///x", "u:secret@db", "",
                          "postgresql://u:secret@h1,h 2/x", "postgresql://u:secret@h1,/x"}) {
    SCOPED_TRACE(url);
    try {
      check_database_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const omblen::ValueError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Failed to validate: Parameter ", 0), 0u) << text;
      EXPECT_NE(text.find("Not a url: "), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_EQ(text.find("sec ret"), std::string::npos) << text;
    }
  }
}

TEST(RedactUrl, ReplacesEveryQuotation) {
  const std::string url = "postgresql://u:pw@db/x";
  EXPECT_EQ(redact_url("a " + url + " b " + url, url), "a postgresql://u:***@db/x b postgresql://u:***@db/x");
  EXPECT_EQ(redact_url("no url here", url), "no url here");
}

}  // namespace
}  // namespace velder::datasource
