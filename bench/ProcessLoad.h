// What a process has consumed so far, read from /proc: its CPU time and the context switches
// (wake-ups) of all its threads.
#pragma once

#include <sys/types.h>

namespace bench {

struct ProcessLoad {
    double cpuSeconds = 0;   // utime + stime of /proc/<pid>/stat
    double runSeconds = -1;  // the threads' run time from /proc/<pid>/task/*/schedstat (-1: none)
    long long switches = 0;  // voluntary + non-voluntary context switches of every thread
};

// False when the process cannot be read.
bool readProcessLoad(pid_t pid, ProcessLoad& load);

}  // namespace bench
