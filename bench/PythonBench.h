// The node measured from Python: the measuring node is bench/pyorvoiot_bench.py under the
// interpreter the module is built for, next to the C++ echo node.
#pragma once

#include "Measurement.h"

namespace bench {

// Replaces the child process with the script; it reports on io.results like the C++ roles.
int runPythonProber(const Plan& plan, const RoleIo& io);

}  // namespace bench
