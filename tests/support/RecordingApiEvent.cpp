/*
 * Turns each API event callback into one text line, the event name followed by its numbers in
 * decimal, and keeps the lines in order behind a mutex. A hook set with onEvent sees each line
 * just before it is stored, and lines and count read the stored lines under the same mutex.
 */
#include "support/RecordingApiEvent.h"

namespace {

// joined("networkDiscovered", {5, 9, 2}) gives "networkDiscovered 5 9 2"; every value is widened
// to unsigned long long first.
std::string joined(const char* name, std::initializer_list<unsigned long long> values) {
    std::string line = name;
    for (unsigned long long value : values) {
        line += " " + std::to_string(value);
    }
    return line;
}

}  // namespace

void RecordingApiEvent::dinAccepted(unsigned long long din) { record(joined("dinAccepted", {din})); }

void RecordingApiEvent::ddoReceived(int size, unsigned short typeset, unsigned long long origin) {
    record(joined("ddoReceived", {static_cast<unsigned long long>(size), typeset, origin}));
}

void RecordingApiEvent::frisbeeReceived(unsigned long long din) { record(joined("frisbeeReceived", {din})); }

void RecordingApiEvent::nodeStateReceived(unsigned long long din) { record(joined("nodeStateReceived", {din})); }

void RecordingApiEvent::atsSyncCompleted(unsigned long long din) { record(joined("atsSyncCompleted", {din})); }

void RecordingApiEvent::frisbeeDperfCompleted(unsigned long long din, unsigned int first, unsigned int second) {
    record(joined("frisbeeDperfCompleted", {din, first, second}));
}

void RecordingApiEvent::networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) {
    // link and stream kind are recorded as their numeric values.
    record(joined("networkDiscovered", {din, sid, static_cast<unsigned long long>(link)}));
}

void RecordingApiEvent::nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) {
    record(joined("nodeConnectedToNetwork", {sid, din}));
}

void RecordingApiEvent::streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) {
    record(joined("streamInfoReceived", {din, static_cast<unsigned long long>(kind), value}));
}

std::vector<std::string> RecordingApiEvent::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

// Matches at the start of a line, so the prefix "frisbee" counts both frisbeeReceived and
// frisbeeDperfCompleted lines.
size_t RecordingApiEvent::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const std::string& line : lines_) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

void RecordingApiEvent::onEvent(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

// The hook is copied under the lock but called without it, so a hook may call lines, count or
// onEvent without deadlocking. The line is stored only after the hook returns, so lines() inside
// the hook does not yet show it.
void RecordingApiEvent::record(std::string line) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hook = hook_;
    }
    if (hook) {
        hook(line);
    }
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::move(line));
}
