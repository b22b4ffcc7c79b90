// What the dashboard remembers of a node's figures: the last document, each peer's round trip
// and rates over the last minutes, and the objects given up, found as the counts grow.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "Output.h"

namespace orvo {
namespace cli {

class DashboardHistory {
public:
    // Samples kept (one per reading).
    explicit DashboardHistory(size_t keep) : keep_(keep) {}

    // A reading at `seconds` (since the dashboard started): the document, or nothing when the
    // source could not be read. Gives back the update for the page: the document with the
    // DINs also as text (JavaScript numbers do not hold 64 bits), each peer's rates since the
    // last reading and the failures newly seen.
    Record add(double seconds, const std::optional<Record>& state, const std::string& source);
    // The samples and failures kept, for a page that just connected.
    Record history() const;

private:
    struct Failure {
        double seconds;
        std::string din;
        std::string reason;
        uint64_t count;
    };

    Record ratesSince(const Record& peers, double seconds);
    void findFailures(const Record& peers, double seconds, Record& fresh);

    size_t keep_;
    std::deque<Record> samples_;
    std::deque<Failure> failures_;
    // Each peer's counts at the last reading, by DIN text.
    std::map<std::string, Record> lastCounts_;
    double lastSeconds_ = 0;
};

// A DIN as the page shows and keys it: "0x" and 16 hexadecimal digits.
std::string dinKey(const Record& din);

}  // namespace cli
}  // namespace orvo
