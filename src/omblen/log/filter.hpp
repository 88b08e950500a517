// Filters decide whether a record goes on, and may change it on the way.
#pragma once

#include <string>

#include "omblen/log/record.hpp"

namespace omblen::log {

// A filter runs on the logging thread, once per record and holder (logger or
// handler). Implementations must be safe to call from many threads at once.
class Filter {
 public:
  virtual ~Filter() = default;
  // False drops the record. May change the record. An exception counts as a
  // failure of the holder: a handler reports it through its error hook.
  virtual bool filter(LogRecord& record) = 0;
};

// Lets through the records of the logger `name` and its descendants ("a.b"
// passes "a.b" and "a.b.c", not "a.bc"); an empty name passes everything.
class NameFilter : public Filter {
 public:
  explicit NameFilter(std::string name = {}) : name_(std::move(name)) {}
  bool filter(LogRecord& record) override;

 private:
  std::string name_;
};

}  // namespace omblen::log
