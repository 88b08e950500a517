// Fixed records and small helpers for the logging tests.
#pragma once

#include <string>

#include "omblen/log/record.hpp"
#include "omblen/time.hpp"
#include "support/test_support.hpp"

namespace omblen_log_test {

// A record as the intake handler makes it, at a fixed time and place.
inline omblen::log::LogRecord fixed_record(std::string message = "New job: 1 ops:run",
                                           omblen::log::Level level = omblen::log::Level::INFO) {
  omblen::log::LogRecord r;
  r.name = "tarvo.executor.server.api";
  r.levelno = static_cast<int>(level);
  r.levelname = std::string(omblen::log::level_name(level));
  r.created = omblen::make_datetime(2024, 5, 6, 7, 8, 9, 123456);
  r.message = std::move(message);
  r.pathname = "src/tarvo/executor/server/jobs.cpp";
  r.filename = "jobs.cpp";
  r.module = "jobs";
  r.func_name = "tarvo::executor::server::Jobs::on_post";
  r.lineno = 42;
  r.thread = 4242;
  r.thread_name = "worker";
  r.process = 4242;
  r.process_name = "tarvo-ex-api";
  return r;
}

using tarvo_test::ScopedEnv;

// Replaces every "{ip}" in `text` with the host address.
inline std::string with_ip(std::string text, const std::string& ip) {
  for (std::size_t p = text.find("{ip}"); p != std::string::npos; p = text.find("{ip}", p + ip.size()))
    text.replace(p, 4, ip);
  return text;
}

}  // namespace omblen_log_test
