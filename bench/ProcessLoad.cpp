/*
 * Adds up what a process has consumed from /proc. CPU time comes from the process's stat file;
 * context switches and run time come from every thread directory under task. A false result means
 * the stat file could not be parsed or the task directory could not be opened. runSeconds ends at
 * -1 as soon as any thread lacks a readable schedstat.
 */
#include "ProcessLoad.h"

#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

namespace {

// utime and stime, in clock ticks: fields 14 and 15, counted after the parenthesised name
// (which may hold spaces) as fields 3 onwards.
bool readCpuSeconds(const std::string& dir, double& seconds) {
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is used, so a process name that itself holds ')' does not shift the fields.
    size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Field 3 is the first one after the name; the loop stops at field 15 and fails when the text
    // ends sooner.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::stoull(field);
        } else if (number == 15) {
            stime = std::stoull(field);
            // The tick count is divided by the clock-tick rate; 250 ticks at 100 per second give
            // 2.5 s.
            seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            return true;
        }
    }
    return false;
}

long long readSwitches(const std::string& taskDir) {
    std::ifstream in(taskDir + "/status");
    std::string line;
    long long sum = 0;
    while (std::getline(in, line)) {
        // rfind with position 0 only tests the line's prefix, so the two counters are summed from
        // their own lines.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            sum += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return sum;
}

// The first field of schedstat: nanoseconds spent on a CPU; -1 when the kernel has none.
double readRunSeconds(const std::string& taskDir) {
    std::ifstream in(taskDir + "/schedstat");
    unsigned long long nanos = 0;
    return in >> nanos ? static_cast<double>(nanos) / 1e9 : -1;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool readProcessLoad(pid_t pid, ProcessLoad& load) {
    std::string dir = "/proc/" + std::to_string(pid);
    if (!readCpuSeconds(dir, load.cpuSeconds)) {
        return false;
    }
    std::unique_ptr<DIR, DirCloser> tasks(::opendir((dir + "/task").c_str()));
    if (!tasks) {
        return false;
    }
    load.switches = 0;
    load.runSeconds = 0;
    while (dirent* entry = ::readdir(tasks.get())) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string taskDir = dir + "/task/" + entry->d_name;
        load.switches += readSwitches(taskDir);
        double run = readRunSeconds(taskDir);
        // Once any thread gives -1, the sum stays -1 for the remaining threads.
        load.runSeconds = run < 0 || load.runSeconds < 0 ? -1 : load.runSeconds + run;
    }
    return true;
}

}  // namespace bench
