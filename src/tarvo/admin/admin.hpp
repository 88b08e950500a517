// tarvo-admin: the operator's view into a live agent, through the same
// configuration and factories as the daemon.
#pragma once

#include <iosfwd>

namespace tarvo::admin {

// Runs one command line. Writes results (compact JSON or plain lines) to
// `out` and one line per error to `err`. Returns the exit status: 0 on
// success, 1 when the operation failed, 2 on bad usage.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace tarvo::admin
