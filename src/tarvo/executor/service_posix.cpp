#include "tarvo/executor/service.hpp"

#include "omblen/errors.hpp"

namespace tarvo::executor {

bool run_as_service(const std::string&, const ServiceHooks&) { return false; }

void install_service(const std::string& name, const std::vector<std::string>&) {
  throw omblen::RuntimeError("No service manager to install " + name +
                             " in: the package's systemd unit runs it");
}

void remove_service(const std::string& name) {
  throw omblen::RuntimeError("No service manager to remove " + name +
                             " from: the package's systemd unit runs it");
}

}  // namespace tarvo::executor
