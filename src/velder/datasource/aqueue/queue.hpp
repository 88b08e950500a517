// The work queue contract. Every backend answers it; the text form is
// Queue({type word})/{name}.
#pragma once

#include <string>

#include "omblen/json.hpp"

namespace velder::datasource::aqueue {

class Queue {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds an item (a JSON object) and returns the new entry's guid. An item that
  // is not an object throws omblen::ValueError before anything is written;
  // backend failures throw QueueFailure.
  virtual std::string queue_item(const omblen::Json& item) = 0;

  // The number of waiting entries (those being processed are not counted).
  virtual long get_count() = 0;

  // The backend's type word.
  virtual std::string get_type() const = 0;

  // The queue's name.
  virtual const std::string& name() const = 0;

  // "Queue({type word})/{name}".
  std::string str() const;

 protected:
  Queue() = default;
};

}  // namespace velder::datasource::aqueue
