// Error kinds of the package version managers.
#pragma once

#include <string>

#include "tarvo/errors.hpp"

namespace tarvo::executor::installer {

// The installer executable exited with a failure; the failed run is the
// nested cause.
class InstallationError : public TarvoError {
 public:
  using TarvoError::TarvoError;
};

// A frozen package manager was created outside the single-file executable.
class NotSingleFileExecutable : public TarvoError {
 public:
  explicit NotSingleFileExecutable(std::source_location where = std::source_location::current())
      : TarvoError({}, where) {}
};

// An operation needs installations on a manager that does not support them.
class NotAllowed : public TarvoError {
 public:
  using TarvoError::TarvoError;
};

// The installation environment could not be prepared.
class InstallEnvironmentError : public TarvoError {
 public:
  using TarvoError::TarvoError;
};

}  // namespace tarvo::executor::installer
