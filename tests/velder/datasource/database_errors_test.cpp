#include "velder/datasource/database_errors.hpp"

#include <gtest/gtest.h>

namespace velder::datasource {
namespace {

TEST(DatabaseErrors, SqlstateClasses) {
  struct Case {
    const char* sqlstate;
    DbErrorClass expected;
  };
  const Case cases[] = {
      {"08006", DbErrorClass::operational},  // connection failure
      {"28P01", DbErrorClass::operational},  // password authentication failed
      {"55P03", DbErrorClass::operational},  // lock not available (NOWAIT, lock_timeout)
      {"40P01", DbErrorClass::operational},  // deadlock
      {"40001", DbErrorClass::operational},  // serialisation failure
      {"53300", DbErrorClass::operational},  // too many connections
      {"54000", DbErrorClass::operational},  // program limit exceeded
      {"57P01", DbErrorClass::operational},  // terminated by the administrator
      {"57014", DbErrorClass::operational},  // statement cancelled
      {"58030", DbErrorClass::operational},  // I/O error
      {"", DbErrorClass::operational},       // the client found the connection broken
      {"22001", DbErrorClass::data},         // value too long
      {"22007", DbErrorClass::data},         // invalid datetime format
      {"22P02", DbErrorClass::data},         // invalid text representation
      {"42P01", DbErrorClass::programming},  // undefined table
      {"42601", DbErrorClass::programming},  // syntax error
      {"42501", DbErrorClass::programming},  // insufficient privilege
      {"21000", DbErrorClass::programming},  // cardinality violation
      {"3F000", DbErrorClass::programming},  // invalid schema name
      {"23505", DbErrorClass::integrity},    // unique violation
      {"23503", DbErrorClass::integrity},    // foreign key violation
      {"25P02", DbErrorClass::other},        // in failed transaction
      {"0A000", DbErrorClass::other},        // feature not supported
      {"XX000", DbErrorClass::other},        // internal error
  };
  for (const Case& c : cases) EXPECT_EQ(classify_sqlstate(c.sqlstate), c.expected) << c.sqlstate;
}

TEST(DatabaseErrors, ThrownAsTheKindOfTheirClass) {
  const auto kind = [](const char* sqlstate) -> std::string {
    try {
      throw_database_error("m", sqlstate);
    } catch (const OperationalError& e) {
      return std::string("operational ") + e.sqlstate();
    } catch (const DataError& e) {
      return std::string("data ") + e.sqlstate();
    } catch (const ProgrammingError& e) {
      return std::string("programming ") + e.sqlstate();
    } catch (const IntegrityError& e) {
      return std::string("integrity ") + e.sqlstate();
    } catch (const DatabaseError& e) {
      return std::string(error_class_name(e.error_class())) + " " + e.sqlstate();
    }
    return "none";
  };
  EXPECT_EQ(kind("55P03"), "operational 55P03");
  EXPECT_EQ(kind("22001"), "data 22001");
  EXPECT_EQ(kind("42P01"), "programming 42P01");
  EXPECT_EQ(kind("23505"), "integrity 23505");
  EXPECT_EQ(kind("25P02"), "other 25P02");
}

TEST(DatabaseErrors, PrimaryMessageIsTheFirstLineWithoutSeverity) {
  EXPECT_EQ(
      primary_message("ERROR:  relation \"x\" does not exist\nLINE 1: SELECT * FROM x\n              ^\n"),
      "relation \"x\" does not exist");
  EXPECT_EQ(primary_message("FATAL:  terminating connection due to administrator command\n"),
            "terminating connection due to administrator command");
  EXPECT_EQ(
      primary_message("connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the "
                      "server running?\n"),
      "connection to server at \"127.0.0.1\", port 1 failed: Connection refused");
  EXPECT_EQ(primary_message(""), "");
}

}  // namespace
}  // namespace velder::datasource
