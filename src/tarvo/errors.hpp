// The base of the agent's own error kinds.
#pragma once

#include <string>

#include "omblen/errors.hpp"

namespace tarvo {

class TarvoError : public omblen::Error {
 public:
  explicit TarvoError(std::string message = {}) : omblen::Error(std::move(message)) {}
};

}  // namespace tarvo
