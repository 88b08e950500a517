/*
 * Sorts SQLSTATE codes into error classes by their first two characters and throws the exception
 * type that goes with the class. Throwing relies on the classifier, so moving a code between its
 * lists changes which type callers catch. The thrower passes its message on unchanged; cutting a
 * server's text down to its primary line is a separate step.
 */
#include "velder/datasource/database_errors.hpp"

namespace velder::datasource {

DbErrorClass classify_sqlstate(std::string_view sqlstate) noexcept {
  if (sqlstate.size() < 2) return DbErrorClass::operational;
  // Only the class part counts: "40001" and "40P01" both become "40" and are operational.
  const std::string_view cls = sqlstate.substr(0, 2);
  for (const char* c : {"08", "28", "55", "40", "53", "54", "57", "58"})
    if (cls == c) return DbErrorClass::operational;
  if (cls == "22") return DbErrorClass::data;
  for (const char* c : {"42", "21", "26", "34", "3F"})
    if (cls == c) return DbErrorClass::programming;
  if (cls == "23") return DbErrorClass::integrity;
  return DbErrorClass::other;
}

const char* error_class_name(DbErrorClass c) noexcept {
  switch (c) {
    case DbErrorClass::operational:
      return "operational";
    case DbErrorClass::data:
      return "data";
    case DbErrorClass::programming:
      return "programming";
    case DbErrorClass::integrity:
      return "integrity";
    case DbErrorClass::other:
      break;
  }
  return "other";
}

void throw_database_error(std::string message, const std::string& sqlstate) {
  switch (classify_sqlstate(sqlstate)) {
    case DbErrorClass::operational:
      throw OperationalError(std::move(message), sqlstate);
    case DbErrorClass::data:
      throw DataError(std::move(message), sqlstate);
    case DbErrorClass::programming:
      throw ProgrammingError(std::move(message), sqlstate);
    case DbErrorClass::integrity:
      throw IntegrityError(std::move(message), sqlstate);
    case DbErrorClass::other:
      // Leaves the switch for the throw below it, which also keeps the function from returning on
      // a value outside the enumerators.
      break;
  }
  throw OtherDatabaseError(std::move(message), sqlstate);
}

std::string primary_message(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  for (const char* severity : {"ERROR:", "FATAL:", "PANIC:", "WARNING:"}) {
    const std::string_view s(severity);
    // The word must open the line, and at most one is removed: "ERROR:  no table" becomes "no
    // table".
    if (line.substr(0, s.size()) == s) {
      line.remove_prefix(s.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      break;
    }
  }
  // The split at the newline leaves the carriage return of a CRLF line end here.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
    line.remove_suffix(1);
  return std::string(line);
}

}  // namespace velder::datasource
