// tarvo-ex-api --check-config: the configuration as a start would read it,
// and what a start would find wrong with it, without starting.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace tarvo::executor::server {

// Reads the configuration from `filename` (absent: the default ini path; a
// named file must be readable unless it is that path, see config_must_exist)
// as init_config does, loads the TLS files and the logging
// configuration, and checks the paths, the service account and every setting
// of SETTINGS. Listens on nothing and writes nothing: the logging
// configuration is tried with its files pointed at /dev/null and dropped again.
//
// Writes each setting with its value and where the value came from to `out`
// (secrets as ***); each problem and each warning as one line beginning with
// "tarvo-ex-api: " to `err`. Returns 0 when a start would succeed and the
// daemon could serve with this configuration, 1 otherwise. Warnings (keys
// that no setting reads, a work path that does not exist) do not count.
// Call it once per process, before anything else reads CONFIG.
int check_config(const std::optional<std::string>& filename, std::ostream& out, std::ostream& err);

}  // namespace tarvo::executor::server
