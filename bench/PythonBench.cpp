/*
 * Turns the child process into the Python measuring script: it keeps the result descriptor open
 * across exec, sets the module path and environment, and passes the plan as command-line options.
 * On success execv never returns.
 */
#include "PythonBench.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

int runPythonProber(const Plan& plan, const RoleIo& io) {
    // The result pipe is the one descriptor the script keeps across exec.
    ::fcntl(io.results, F_SETFD, ::fcntl(io.results, F_GETFD) & ~FD_CLOEXEC);
    ::setenv("PYTHONPATH", ORVO_BENCH_MODULE_DIR, 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
#ifdef ORVO_BENCH_PRELOAD
    // The interpreter is not instrumented; the module needs the sanitizer runtimes loaded first.
    ::setenv("LD_PRELOAD", ORVO_BENCH_PRELOAD, 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    // The first entry is the interpreter's full path, because execv does not search PATH; the cap
    // is passed through std::to_string, so 5 seconds becomes "5.000000".
    std::vector<std::string> args = {ORVO_BENCH_PYTHON,
                                     ORVO_BENCH_SCRIPT,
                                     "--result-fd", std::to_string(io.results),
                                     "--port", std::to_string(plan.proberPort),
                                     "--peer-port", std::to_string(plan.echoPort),
                                     "--size", std::to_string(plan.payloadSize),
                                     "--round-trips", std::to_string(plan.roundTrips),
                                     "--objects", std::to_string(plan.pushed),
                                     "--cap", std::to_string(plan.capSeconds)};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed; 127 is the shell's usual code for a command that could not
    // be run.
    return 127;
}

}  // namespace bench
