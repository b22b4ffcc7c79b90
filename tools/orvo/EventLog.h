// The tool node's event handler: every event the library raises becomes a record that is
// printed as it happens (when asked), kept for commands that wait for an answer, and handed
// to a listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Output.h"
#include "api/IOrvoApiEvent.h"

namespace orvo {
namespace cli {

using Deadline = std::chrono::steady_clock::time_point;

struct Event {
    Record record;
    std::string text;
    size_t index;  // its place among the kept events
};

class EventLog : public IOrvoApiEvent {
public:
    using Match = std::function<bool(const Record&)>;
    using Listener = std::function<void(const Record&)>;

    // Set before the engine starts.
    void printEvents(bool on) { print_ = on; }
    void keepEvents(bool on) { keep_ = on; }
    void setListener(Listener listener) { listener_ = std::move(listener); }

    // The number of events kept so far; a wait from this index sees only later ones.
    size_t kept() const;
    // The first kept event from index `from` on that `match` accepts, waiting for it until the
    // deadline.
    std::optional<Event> waitFor(const Match& match, Deadline deadline, size_t from = 0);
    // The last kept event before index `before` that `match` accepts.
    std::optional<Event> lastBefore(const Match& match, size_t before) const;

    void dinAccepted(unsigned long long din) override;
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override;
    void frisbeeReceived(unsigned long long din) override;
    void nodeStateReceived(unsigned long long din) override;
    void atsSyncCompleted(unsigned long long din) override;
    void frisbeeDperfCompleted(unsigned long long din, unsigned int packets, unsigned int blockSize) override;
    void networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) override;
    void nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) override;
    void streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) override;

private:
    void add(Record record, const std::string& text);
    // The events that name only a node.
    void addNodeEvent(const char* name, unsigned long long din);

    bool print_ = false;
    bool keep_ = false;
    Listener listener_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
};

// Accepts the event of that name whose "din" is the given one.
EventLog::Match eventFrom(const char* name, unsigned long long din);

}  // namespace cli
}  // namespace orvo
