/*
 * Turns each library callback into a JSON record and a text line. Each record is then printed,
 * passed to the listener, and kept in an indexed list, each step only when switched on. Printing
 * and the listener run on the thread that raised the event, outside the lock. Kept events get
 * rising indexes, so a caller can remember where it stopped and carry on with waitFor, or look
 * back with lastBefore. The mutex guards the kept list, and the condition variable wakes waiters
 * as each event is added.
 */
#include "EventLog.h"

#include <algorithm>

#include "Values.h"

namespace orvo {
namespace cli {

namespace {

// A kind outside the three known ones gives "unknown".
const char* streamKindText(stream_type kind) {
    switch (kind) {
        case STREAM_OPEN:
            return "open";
        case STREAM_DATA:
            return "data";
        case STREAM_CLOSE:
            return "close";
    }
    return "unknown";
}

}  // namespace

size_t EventLog::kept() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.size();
}

// next carries over between wakes, so events already checked are not checked again. After a
// timeout, events that arrived meanwhile are still scanned once; the wait only gives nothing when
// the deadline has passed and every event has been checked. The match is returned as a copy.
std::optional<Event> EventLog::waitFor(const Match& match, Deadline deadline, size_t from) {
    std::unique_lock<std::mutex> guard(lock_);
    size_t next = from;
    for (;;) {
        for (; next < events_.size(); ++next) {
            if (match(events_[next].record)) {
                return events_[next];
            }
        }
        if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout && next == events_.size()) {
            return std::nullopt;
        }
    }
}

std::optional<Event> EventLog::lastBefore(const Match& match, size_t before) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts down from min(before, size) - 1 to 0, so an index past the end is clamped, and before
    // = 0 finds nothing.
    for (size_t i = std::min(before, events_.size()); i-- > 0;) {
        if (match(events_[i].record)) {
            return events_[i];
        }
    }
    return std::nullopt;
}

// The listener sees the record before it is moved into the list.
void EventLog::add(Record record, const std::string& text) {
    if (print_) {
        Output::instance().line(record, text);
    }
    if (listener_) {
        listener_(record);
    }
    if (keep_) {
        std::lock_guard<std::mutex> guard(lock_);
        // The index is the size before the push, so it equals the event's place in events_.
        events_.push_back({std::move(record), text, events_.size()});
        arrived_.notify_all();
    }
}

void EventLog::addNodeEvent(const char* name, unsigned long long din) {
    add({{"event", name}, {"din", din}}, textLine(name, {{"din", idText(din)}}));
}

void EventLog::dinAccepted(unsigned long long din) { addNodeEvent("dinAccepted", din); }

void EventLog::ddoReceived(int size, unsigned short typeset, unsigned long long origin) {
    add({{"event", "ddoReceived"}, {"size", size}, {"typeset", typeset}, {"origin", origin}},
        textLine("ddoReceived",
                 {{"size", std::to_string(size)}, {"typeset", std::to_string(typeset)}, {"origin", idText(origin)}}));
}

void EventLog::frisbeeReceived(unsigned long long din) { addNodeEvent("frisbeeReceived", din); }

void EventLog::nodeStateReceived(unsigned long long din) { addNodeEvent("nodeStateReceived", din); }

void EventLog::atsSyncCompleted(unsigned long long din) { addNodeEvent("atsSyncCompleted", din); }

void EventLog::frisbeeDperfCompleted(unsigned long long din, unsigned int packets, unsigned int blockSize) {
    add({{"event", "frisbeeDperfCompleted"}, {"din", din}, {"packets", packets}, {"block_size", blockSize}},
        textLine(
            "frisbeeDperfCompleted",
            {{"din", idText(din)}, {"packets", std::to_string(packets)}, {"block_size", std::to_string(blockSize)}}));
}

void EventLog::networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) {
    add({{"event", "networkDiscovered"}, {"din", din}, {"sid", sid}, {"link", static_cast<int>(link)}},
        textLine("networkDiscovered", {{"din", idText(din)}, {"sid", idText(sid)}, {"link", linkText(link)}}));
}

void EventLog::nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) {
    add({{"event", "nodeConnectedToNetwork"}, {"sid", sid}, {"din", din}},
        textLine("nodeConnectedToNetwork", {{"sid", idText(sid)}, {"din", idText(din)}}));
}

void EventLog::streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) {
    add({{"event", "streamInfoReceived"}, {"din", din}, {"kind", static_cast<int>(kind)}, {"value", value}},
        textLine("streamInfoReceived",
                 {{"din", idText(din)}, {"kind", streamKindText(kind)}, {"value", std::to_string(value)}}));
}

// value() with defaults means a record without "event" or "din" does not throw. A missing din
// counts as 0.
EventLog::Match eventFrom(const char* name, unsigned long long din) {
    std::string wanted = name;
    return [wanted, din](const Record& event) {
        return event.value("event", "") == wanted && event.value("din", 0ull) == din;
    };
}

}  // namespace cli
}  // namespace orvo
