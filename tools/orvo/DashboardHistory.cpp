// The dashboard's memory of a node's figures between readings.
#include "DashboardHistory.h"

#include "api/MonitoringText.h"

namespace orvo {
namespace cli {

namespace {

// Each name is also a counter field on a peer record; findFailures reports every one whose count
// grew since the previous reading as a failure.
const char* const kReasons[] = {"retries_exhausted", "node_removed", "engine_stopped", "connection_lost",
                                "network_left"};
// Failures kept for a page that connects later.
constexpr size_t kFailuresKept = 100;

// Gives how much a counter rose since the earlier record: the whole current count when there is no
// earlier record or field, and 0 when the count fell or stayed. For example, 120 now and 100
// before gives 20, and 90 now after 100 gives 0. The field must be present in `now`.
uint64_t grown(const Record& now, const Record& before, const char* field) {
    uint64_t current = now[field].get<uint64_t>();
    uint64_t previous = before.is_object() && before.contains(field) ? before[field].get<uint64_t>() : 0;
    return current > previous ? current - previous : 0;
}

// The DINs of the document as text too.
void addDinKeys(Record& state) {
    // The text ids written here are the keys that rates, lastCounts_ and failures use.
    state["node"]["id"] = dinKey(state["node"]["din"]);
    state["node"]["sid_id"] = dinKey(state["node"]["sid"]);
    for (Record& peer : state["peers"]) {
        peer["id"] = dinKey(peer["din"]);
        // A via of 0 gives null instead of a key.
        peer["via_id"] = peer["via"].get<uint64_t>() == 0 ? Record() : Record(dinKey(peer["via"]));
    }
}

}  // namespace

std::string dinKey(const Record& din) { return idLabel(din.get<unsigned long long>()); }

// Order matters. The DIN keys must exist before both helpers, which key peers by "id".
// findFailures must run before ratesSince, because ratesSince replaces lastCounts_. An unreadable
// source adds no sample and keeps lastCounts_, but it still moves lastSeconds_, so the next span
// is measured from this reading.
Record DashboardHistory::add(double seconds, const std::optional<Record>& state, const std::string& source) {
    Record update = {{"t", seconds}, {"source", source}, {"reachable", state.has_value()}};
    Record fresh = Record::array();
    if (state) {
        Record shown = *state;
        addDinKeys(shown);
        findFailures(shown["peers"], seconds, fresh);
        Record rates = ratesSince(shown["peers"], seconds);
        update["state"] = shown;
        update["rates"] = rates;
        // A sample holds only the time and the rates, and at most keep_ samples are kept, oldest
        // dropped first.
        samples_.push_back({{"t", seconds}, {"rates", rates}});
        if (samples_.size() > keep_) {
            samples_.pop_front();
        }
    }
    update["failures"] = fresh;
    lastSeconds_ = seconds;
    return update;
}

// Objects and bytes per second each way since the last reading, and the round trip.
Record DashboardHistory::ratesSince(const Record& peers, double seconds) {
    Record rates = Record::object();
    double span = seconds - lastSeconds_;
    std::map<std::string, Record> counts;
    for (const Record& peer : peers) {
        std::string key = peer["id"];
        auto before = lastCounts_.find(key);
        Record previous = before == lastCounts_.end() ? Record() : before->second;
        // The rate is 0 for a peer with no earlier counts, or when no time has passed, so a span
        // of 0 is never divided by. For example, bytes_in going from 5000 to 8000 over 1.5 s gives
        // 2000 per second.
        bool known = !previous.is_null() && span > 0;
        auto rate = [&](const char* field) {
            return known ? static_cast<double>(grown(peer, previous, field)) / span : 0.0;
        };
        rates[key] = {{"rtt_ms", peer["round_trip_ms"]},
                      {"in", rate("objects_in")},
                      {"out", rate("objects_out")},
                      {"bytes_in", rate("bytes_in")},
                      {"bytes_out", rate("bytes_out")}};
        // Only the peers in this reading are kept, so a peer that disappears and returns starts
        // again at zero rates.
        counts[key] = peer;
    }
    lastCounts_ = std::move(counts);
    return rates;
}

// Counts by reason that grew since the last reading (before ratesSince replaces them).
void DashboardHistory::findFailures(const Record& peers, double seconds, Record& fresh) {
    for (const Record& peer : peers) {
        std::string key = peer["id"];
        auto before = lastCounts_.find(key);
        Record previous = before == lastCounts_.end() ? Record() : before->second;
        for (const char* reason : kReasons) {
            uint64_t count = grown(peer, previous, reason);
            if (count == 0) {
                continue;
            }
            // At most kFailuresKept (100) failures are kept, oldest dropped first; fresh still
            // gets every new one.
            failures_.push_back({seconds, key, reason, count});
            if (failures_.size() > kFailuresKept) {
                failures_.pop_front();
            }
            fresh.push_back({{"t", seconds}, {"din", key}, {"reason", reason}, {"count", count}});
        }
    }
}

// Rebuilds each kept failure with the same fields as the fresh entries from add, so the page can
// treat both the same way.
Record DashboardHistory::history() const {
    Record failures = Record::array();
    for (const Failure& failure : failures_) {
        failures.push_back(
            {{"t", failure.seconds}, {"din", failure.din}, {"reason", failure.reason}, {"count", failure.count}});
    }
    Record samples = Record::array();
    for (const Record& sample : samples_) {
        samples.push_back(sample);
    }
    return {{"samples", samples}, {"failures", failures}};
}

}  // namespace cli
}  // namespace orvo
