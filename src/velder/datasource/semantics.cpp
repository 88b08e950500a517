/*
 * Finds the session or engine for a given URL, or for the configured one when none is given, and
 * turns database errors into the program's storage errors.
 */
#include "velder/datasource/semantics.hpp"

#include "velder/datasource/database_errors.hpp"
#include "velder/errors.hpp"
#include "velder/settings.hpp"

namespace velder::datasource {

namespace detail {

Session session_for(const std::optional<std::string>& db_url) {
  return get_session_for_settings(db_url ? *db_url : get_db_url());
}

Engine& engine_for(const std::optional<std::string>& db_url) {
  return get_engine_for_settings(db_url ? *db_url : get_db_url());
}

void standard_failure(Session& session, std::exception_ptr error) {
  // Runs before the error is sorted, so the transaction ends whatever the kind; other kinds are
  // rethrown unchanged.
  session.rollback();
  try {
    std::rethrow_exception(error);
  } catch (const OperationalError&) {
    // The connection may be broken, so it is closed and not pooled.
    session.invalidate();
    std::throw_with_nested(StorageFailure("Encountered DB error"));
  } catch (const DataError& e) {
    std::throw_with_nested(UnsupportedData(e.what()));
  }
}

}  // namespace detail

}  // namespace velder::datasource
