// ChildEnd: how a process a test started ended, and what it left on its standard error. A
// test fails when one of its children ended otherwise than the test meant (a crash, an
// unexpected exit status) or wrote a sanitizer report, even if every reply looked right.
#pragma once

#include <string>

struct ChildEnd {
    bool signalled = false;
    int value = 0;  // exit status, or the signal that ended it

    static ChildEnd exited(int status) { return {false, status}; }
    static ChildEnd killedBy(int signal) { return {true, signal}; }
    static ChildEnd fromWaitStatus(int waitStatus);

    bool operator==(const ChildEnd& other) const { return signalled == other.signalled && value == other.value; }
    bool operator!=(const ChildEnd& other) const { return !(*this == other); }
    // "exited with status 3", "killed by signal 15 (Terminated)"
    std::string text() const;
};

// The sanitizer report in a process's standard error (from its first line on, cut after a
// few dozen lines), or nothing when there is none.
std::string sanitizerReport(const std::string& errorText);

// What was wrong with the way the process called name ended, or nothing when it ended as
// expected and reported nothing.
std::string endProblem(const std::string& name, ChildEnd actual, ChildEnd expected, const std::string& errorText);

// A file that takes a child's standard error (unlinked at once, so nothing is left behind);
// its text is read when the child has ended.
class ErrorCapture {
public:
    ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    ~ErrorCapture();

    int fd() const { return fd_; }
    std::string text() const;

private:
    int fd_ = -1;
};
