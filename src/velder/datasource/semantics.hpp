// The transaction and error handling that store operations run under, and the
// engine choice of administrative operations.
//
//   // A store operation: its own transaction on the caller's URL or the
//   // default one, errors sorted as below.
//   return standard_session_semantics(db_url, [&](Session& s) {
//     auto r = s.exec_params("SELECT data FROM raw WHERE guid = $1", guid);
//     ...
//     s.commit();
//     return value;
//   });
//
//   // An administrative operation on the URL's engine or the default one.
//   default_engine(db_url, [&](Engine& e) { create_tables(e, tables); });
//
// "The default URL" is velder::get_db_url().
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "velder/datasource/engine.hpp"
#include "velder/datasource/session.hpp"

namespace velder::datasource {

namespace detail {
Session session_for(const std::optional<std::string>& db_url);
Engine& engine_for(const std::optional<std::string>& db_url);
// Rolls `session` back and rethrows `error` as standard_session_semantics
// says.
[[noreturn]] void standard_failure(Session& session, std::exception_ptr error);
}  // namespace detail

// Runs `operation(session)` on a new session of `db_url` (absent: the default
// URL) and returns what it returns. The operation commits its own work. When
// it fails:
//   - an OperationalError: rollback, the connection is discarded, and
//     velder::StorageFailure "Encountered DB error" with the error nested;
//   - a DataError: rollback and velder::UnsupportedData carrying the error's
//     text, the error nested;
//   - anything else (the operation's own errors, IntegrityError, ...):
//     rollback, and the error passes unchanged.
// The session is closed in every case, which also releases its row locks.
// The URL check's omblen::ValueError passes before anything runs.
template <class Operation>
auto standard_session_semantics(const std::optional<std::string>& db_url, Operation&& operation)
    -> std::invoke_result_t<Operation&, Session&> {
  Session session = detail::session_for(db_url);
  try {
    return operation(session);
  } catch (...) {
    detail::standard_failure(session, std::current_exception());
  }
}

// Runs `operation(engine)` with the engine of `db_url` (absent: the default
// URL) and returns what it returns; its errors pass unchanged.
template <class Operation>
auto default_engine(const std::optional<std::string>& db_url, Operation&& operation)
    -> std::invoke_result_t<Operation&, Engine&> {
  return operation(detail::engine_for(db_url));
}

}  // namespace velder::datasource
