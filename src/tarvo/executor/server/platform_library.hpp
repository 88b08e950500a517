// The seam to the in-house platform library that internal mode needs (its
// configuration source, single-sign-on and role middlewares, and their error
// handlers). The library is not part of this system: without one installed,
// internal mode stops at startup. Tests install a double.
#pragma once

#include <memory>

#include "omblen/config.hpp"
#include "omblen/web/router.hpp"

namespace tarvo::executor::server {

class PlatformLibrary {
 public:
  virtual ~PlatformLibrary() = default;
  // The single-sign-on middleware (application name "tarvo-ex-api") and then
  // the role middleware (GET: admin or readonly; POST: admin), followed by the
  // handlers of their four error kinds, installed on `router`.
  virtual void install(omblen::web::Router& router, const omblen::Config& config) = 0;
};

// The installed library, or null.
PlatformLibrary* platform_library();
void set_platform_library(std::shared_ptr<PlatformLibrary> library);

}  // namespace tarvo::executor::server
