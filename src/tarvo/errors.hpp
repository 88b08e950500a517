// The base of the agent's own error kinds.
#pragma once

#include <string>

#include "omblen/errors.hpp"

namespace tarvo {

class TarvoError : public omblen::Error {
 public:
  explicit TarvoError(std::string message = {}, std::source_location where = std::source_location::current())
      : omblen::Error(std::move(message), where) {}
};

}  // namespace tarvo
