// Error kinds of the data-source library; each carries a message only.
#pragma once

#include "omblen/errors.hpp"

namespace velder {

// A queue backend cannot save or retrieve data.
class QueueFailure : public omblen::Error {
 public:
  using omblen::Error::Error;
};

// A store backend cannot save data.
class StorageFailure : public omblen::Error {
 public:
  using omblen::Error::Error;
};

// Data that the storage medium cannot hold.
class UnsupportedData : public StorageFailure {
 public:
  using StorageFailure::StorageFailure;
};

// The processing of a job specification failed (raised by consumers).
class JobFailedError : public omblen::Error {
 public:
  using omblen::Error::Error;
};

}  // namespace velder
