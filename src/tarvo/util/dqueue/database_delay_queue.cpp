#include "tarvo/util/dqueue/database_delay_queue.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <new>
#include <optional>

#include "omblen/errors.hpp"
#include "omblen/validator/validator.hpp"
#include "omblen/validator/validators.hpp"
#include "omblen/validator/value.hpp"
#include "tarvo/util/dqueue/peekable_priority_queue.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo::util::dqueue {

namespace vd = velder::datasource;

namespace {

// Far beyond any real delay, and well inside the range of a timestamp.
constexpr double MAX_DELAY_SECONDS = 1e10;

// Each operation's own session; rolled back on any failure, always closed.
template <class Op>
auto in_session(vd::Engine& engine, Op&& op) {
  vd::Session session = engine.session();
  try {
    return op(session);
  } catch (...) {
    session.rollback();
    throw;
  }
}

[[noreturn]] void io_failure(const char* what, const std::string& self, const std::exception& cause) {
  std::throw_with_nested(omblen::IOError(fmt::format("Failed to {} for {} ({})", what, self, cause.what())));
}

}  // namespace

vd::Table delay_queue_table(const std::string& table_name) {
  return vd::Table(
      table_name,
      {
          {.name = "guid", .sql_type = vd::VARCHAR_64, .primary_key = true},
          {.name = "runat", .sql_type = vd::TIMESTAMP, .default_now = true},
          {.name = "created", .sql_type = vd::TIMESTAMP, .default_now = true},
          {.name = "modified", .sql_type = vd::TIMESTAMP, .default_now = true, .on_update_now = true},
      });
}

// Hands out one due id at a time. The session that deleted the last id stays
// open until the next id is asked for (commit) or the source is destroyed
// (rollback).
class DatabaseReadySource : public ReadySource {
 public:
  explicit DatabaseReadySource(DatabaseDelayQueue& queue) : queue_(queue) {}

  std::optional<std::string> next() override {
    try {
      if (held_) {
        held_->commit();
        held_.reset();
      }
      vd::Session session = engine().session();
      const omblen::DateTime now = queue_.clock_();
      const std::string t = session.quote_name(queue_.table_name_);
      const vd::Result r = session.exec_params(
          "SELECT guid FROM " + t + " WHERE runat <= $1 ORDER BY runat LIMIT 1 FOR UPDATE OF " + t +
              " SKIP LOCKED",
          now);
      if (r.empty()) return std::nullopt;
      std::string guid = r[0].text("guid");
      session.exec_params("DELETE FROM " + t + " WHERE guid = $1", guid);
      held_.emplace(std::move(session));
      return guid;
    } catch (const std::bad_alloc&) {
      held_.reset();
      throw;  // out of memory is not a failure of the backend
    } catch (const std::exception& e) {
      held_.reset();  // rolls back
      io_failure("acquire item", queue_.str(), e);
    }
  }

 private:
  vd::Engine& engine() { return *queue_.engine_; }

  DatabaseDelayQueue& queue_;
  std::optional<vd::Session> held_;
};

DatabaseDelayQueue::DatabaseDelayQueue(const std::string& base_name, const std::string& db_url,
                                       omblen::Clock clock)
    : db_url_(db_url),
      table_name_(base_name + "_delayqueue"),
      table_(delay_queue_table(table_name_)),
      clock_(omblen::clock_or_utcnow(std::move(clock))) {
  if (!vd::relational_layer_available()) throw omblen::RuntimeError(DATABASE_DELAY_QUEUE_UNAVAILABLE);
  omblen::validator::check_argument(omblen::validator::is_postgres_name, omblen::validator::Value(base_name));
  engine_ = &vd::get_engine_for_settings(db_url_);  // the URL check; connects only when used
}

std::string DatabaseDelayQueue::str() const { return fmt::format("{}({})", class_name(), table_name_); }

void DatabaseDelayQueue::enqueue(const std::string& job_id, Seconds delay) {
  try {
    if (!std::isfinite(delay.count()) || std::fabs(delay.count()) > MAX_DELAY_SECONDS)
      throw omblen::ValueError(fmt::format("Not a usable delay: {}", delay.count()));
    const omblen::DateTime now = clock_();
    const omblen::DateTime runat = now + std::chrono::round<std::chrono::microseconds>(delay);
    in_session(*engine_, [&](vd::Session& s) {
      table_.insert(s, {{"guid", job_id}, {"runat", vd::format_timestamp(runat)}}, now);
      s.commit();
    });
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    io_failure("queue item", str(), e);
  }
}

ReadySequence DatabaseDelayQueue::ready() {
  return ReadySequence(std::make_unique<DatabaseReadySource>(*this));
}

DelayEntry DatabaseDelayQueue::peek() {
  try {
    return in_session(*engine_, [&](vd::Session& s) {
      const vd::Result r = s.exec("SELECT guid, runat, created, modified FROM " + s.quote_name(table_name_) +
                                  " ORDER BY runat LIMIT 1");
      if (r.empty()) throw EmptyQueueError();
      const vd::Row& row = r[0];
      const auto time = [&](const char* column) {
        auto t = row.timestamp(column);
        if (!t) throw omblen::ValueError(fmt::format("Column {} is null", column));
        return *t;
      };
      return DelayEntry{row.text("guid"), time("runat"), time("created"), time("modified")};
    });
  } catch (const EmptyQueueError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    io_failure("acquire item", str(), e);
  }
}

bool DatabaseDelayQueue::clear_queue() {
  in_session(*engine_, [&](vd::Session& s) {
    s.exec("DELETE FROM " + s.quote_name(table_name_));
    s.commit();
  });
  return is_empty();
}

bool DatabaseDelayQueue::is_empty() {
  try {
    return in_session(*engine_, [&](vd::Session& s) {
      return s.exec("SELECT 1 FROM " + s.quote_name(table_name_) + " LIMIT 1").empty();
    });
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    io_failure("acquire item", str(), e);
  }
}

}  // namespace tarvo::util::dqueue
