/*
 * Turns a child's wait status into a ChildEnd, describes it as text, and finds a sanitizer report
 * in captured standard error. endProblem joins the two into one failure message, which is empty
 * when the child ended as expected and reported nothing. ErrorCapture holds an unlinked temporary
 * file that a child's standard error can be pointed at, and reads it back from offset 0.
 */
#include "support/ChildEnd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// A report starts at the earliest of these texts, wherever in the stream it appears.
constexpr const char* kSanitizerMarkers[] = {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                                             "ERROR: LeakSanitizer"};
// At most this many lines of a report are kept.
constexpr int kReportLines = 60;

}  // namespace

ChildEnd ChildEnd::fromWaitStatus(int waitStatus) {
    // Any status that did not come from a signal is read as an exit status.
    if (WIFSIGNALED(waitStatus)) {
        return killedBy(WTERMSIG(waitStatus));
    }
    return exited(WEXITSTATUS(waitStatus));
}

std::string ChildEnd::text() const {
    if (signalled) {
        return "killed by signal " + std::to_string(value) + " (" + ::strsignal(value) + ")";
    }
    return "exited with status " + std::to_string(value);
}

std::string sanitizerReport(const std::string& errorText) {
    size_t first = std::string::npos;
    for (const char* marker : kSanitizerMarkers) {
        // npos is the largest size_t, so min keeps the earliest marker found and ignores markers
        // that are missing.
        first = std::min(first, errorText.find(marker));
    }
    if (first == std::string::npos) {
        return {};
    }
    // Backs up to the start of the marker's line so the whole line is kept.
    size_t start = errorText.rfind('\n', first);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = start;
    // Each pass moves end to the next newline; after 60 passes end sits at the 60th newline, or at
    // npos when the text runs out first.
    for (int line = 0; line < kReportLines && end != std::string::npos; ++line) {
        end = errorText.find('\n', end + 1);
    }
    return errorText.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string endProblem(const std::string& name, ChildEnd actual, ChildEnd expected, const std::string& errorText) {
    std::string problem;
    // The line about how the child ended is written only when the end differs; a sanitizer report
    // is added either way.
    if (actual != expected) {
        problem = name + " " + actual.text() + ", expected: " + expected.text() + "\n";
    }
    std::string report = sanitizerReport(errorText);
    if (!report.empty()) {
        problem += name + " wrote a sanitizer report:\n" + report + "\n";
    }
    return problem;
}

ErrorCapture::ErrorCapture() {
    // mkostemp replaces the X's; unlinking at once makes the file vanish when the descriptor
    // closes, and O_CLOEXEC keeps the descriptor from being inherited except through an explicit
    // dup.
    char path[] = "/tmp/orvo-child-stderr-XXXXXX";
    fd_ = ::mkostemp(path, O_CLOEXEC);
    if (fd_ >= 0) {
        ::unlink(path);
    }
}

ErrorCapture::~ErrorCapture() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string ErrorCapture::text() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread uses an explicit offset, so the file position the child left behind does not matter
    // and the text can be read more than once.
    while (fd_ >= 0 && (n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}
