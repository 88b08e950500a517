// Database errors as the relational layer reports them: one kind per class of
// failure, sorted by the SQLSTATE the server (or the client library) gave.
// Callers test for DatabaseError (any database error) or for one class.
//
//   operational  no connection, connection lost or refused, authentication
//                refused [08, 28]; lock not available, lock_timeout, NOWAIT
//                [55]; deadlock, serialisation failure [40]; resources or
//                limits exhausted, operator intervention, system error
//                [53, 54, 57, 58]; a connection the client found broken
//   data         a value wrong for its column: too long, out of range, not
//                parseable as a time [22]
//   programming  undefined table or column, syntax error, access denied [42];
//                cardinality violation [21]; invalid names of cursors,
//                statements, schemas [26, 34, 3F]
//   integrity    duplicate primary key, foreign key violation [23]
//   other        everything else the database or the client library reports
//
// Messages are the server's primary text without its severity word ("relation
// "x_queue" does not exist"), or the client library's first line.
#pragma once

#include <string>
#include <string_view>

#include "omblen/errors.hpp"

namespace velder::datasource {

enum class DbErrorClass { operational, data, programming, integrity, other };

// The class of an SQLSTATE code (five characters; an empty code, as for a
// connection the client library found broken, is operational).
DbErrorClass classify_sqlstate(std::string_view sqlstate) noexcept;

// "operational", "data", ...
const char* error_class_name(DbErrorClass c) noexcept;

class DatabaseError : public omblen::Error {
 public:
  DatabaseError(std::string message, DbErrorClass error_class, std::string sqlstate,
                std::source_location where = std::source_location::current())
      : omblen::Error(std::move(message), where), class_(error_class), sqlstate_(std::move(sqlstate)) {}

  DbErrorClass error_class() const noexcept { return class_; }
  // Five characters, or empty when the client library gave none.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  DbErrorClass class_;
  std::string sqlstate_;
};

class OperationalError : public DatabaseError {
 public:
  OperationalError(std::string message, std::string sqlstate = {},
                   std::source_location where = std::source_location::current())
      : DatabaseError(std::move(message), DbErrorClass::operational, std::move(sqlstate), where) {}
};

class DataError : public DatabaseError {
 public:
  DataError(std::string message, std::string sqlstate = {},
            std::source_location where = std::source_location::current())
      : DatabaseError(std::move(message), DbErrorClass::data, std::move(sqlstate), where) {}
};

class ProgrammingError : public DatabaseError {
 public:
  ProgrammingError(std::string message, std::string sqlstate = {},
                   std::source_location where = std::source_location::current())
      : DatabaseError(std::move(message), DbErrorClass::programming, std::move(sqlstate), where) {}
};

class IntegrityError : public DatabaseError {
 public:
  IntegrityError(std::string message, std::string sqlstate = {},
                 std::source_location where = std::source_location::current())
      : DatabaseError(std::move(message), DbErrorClass::integrity, std::move(sqlstate), where) {}
};

class OtherDatabaseError : public DatabaseError {
 public:
  OtherDatabaseError(std::string message, std::string sqlstate = {},
                     std::source_location where = std::source_location::current())
      : DatabaseError(std::move(message), DbErrorClass::other, std::move(sqlstate), where) {}
};

// Throws the kind of `classify_sqlstate(sqlstate)`.
[[noreturn]] void throw_database_error(std::string message, const std::string& sqlstate);

// The server's message as these errors carry it: the first line, without a
// leading severity word ("ERROR:  ", "FATAL:  ", ...) and trailing blanks.
std::string primary_message(std::string_view server_text);

}  // namespace velder::datasource
