/*
 * Turns a Results record into a readable text report and into Markdown tables. Every cell is
 * looked up by system key and payload size, and a missing exchange reads as an empty Measured
 * whose figures are all 0. Each system is set against the plain TCP row of the same size through
 * ratio(), which prints "-" when either side is missing. Sections appear only when something for
 * them was measured: exchanges, any planned push series, or the idle run.
 */
#include "Report.h"

namespace bench {

namespace {

// Formats into a 64-character buffer, which is enough for the single numbers these patterns print.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string sizeName(uint32_t size) {
    // Whole kibibytes are named in KiB: 2048 gives "2 KiB", while 1536 and 512 stay in bytes.
    return size >= 1024 && size % 1024 == 0 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

// Three significant digits, without an exponent for large ratios.
std::string ratio(double value, double reference) {
    // Because a missing figure reads as 0, a failed reference or system gives "-" rather than a
    // zero or infinite ratio.
    if (reference <= 0 || value <= 0) {
        return "-";
    }
    double r = value / reference;
    // 3.14159 prints as "3.14x" and 250.4 as "250x"; %.0f keeps a large ratio such as 12345 out of
    // %g's exponent form.
    return format(r >= 100 ? "%.0fx" : "%.3gx", r);
}

// Rates of 100 and more print without decimals; smaller ones keep three significant digits, so
// 5.12 stays "5.12".
std::string rateText(double value) { return format(value >= 100 ? "%.0f" : "%.3g", value); }

struct Push {
    bool present = false;
    bool capped = false;
    double objectsPerSecond = 0;
    double megabytesPerSecond = 0;
};

// A series counts as present only when the receiver's count exists and the time is positive. It is
// capped when fewer were taken than planned. Example: 10000 objects in 2 s with 1024-byte payloads
// give 5000 objects/s and 5000 × 1024 / 1e6 = 5.12 MB/s.
Push pushOf(const Measured& m, uint32_t size) {
    Push p;
    double seconds = m.get("push_seconds");
    p.present = m.has("push_objects") && seconds > 0;
    p.capped = m.get("push_objects") < m.get("push_planned");
    if (p.present) {
        p.objectsPerSecond = m.get("push_objects") / seconds;
        p.megabytesPerSecond = p.objectsPerSecond * size / 1e6;
    }
    return p;
}

const Measured& measured(const Results& results, const std::string& key, uint32_t size) {
    // A function-local static makes the returned reference valid for an absent key as well.
    static const Measured none;
    auto found = results.exchanges.find({key, size});
    return found != results.exchanges.end() ? found->second : none;
}

bool anyPush(const Results& results) {
    for (const auto& entry : results.exchanges) {
        if (entry.second.has("push_planned")) {
            return true;
        }
    }
    return false;
}

void printRoundTrips(const Results& results, std::FILE* out) {
    std::fprintf(out, "Round trip: one object there and back (ms); ratios to plain TCP\n");
    std::fprintf(out, "%-8s %-15s %10s %10s %9s %11s %9s\n", "payload", "system", "median", "p99", "samples",
                 "median/TCP", "p99/TCP");
    for (uint32_t size : results.sizes) {
        // The reference may be the empty Measured, and then every ratio in this size's rows prints
        // "-".
        const Measured& tcp = measured(results, kReferenceKey, size);
        for (const SystemName& system : results.systems) {
            auto found = results.exchanges.find({system.key, size});
            if (found == results.exchanges.end()) {
                continue;
            }
            const Measured& m = found->second;
            // A run without a median is shown as failed. A run that has figures but is not ok is
            // printed in full and marked "(failed)".
            if (!m.has("rtt_median_ms")) {
                std::fprintf(out, "%-8s %-15s %10s\n", sizeName(size).c_str(), system.label.c_str(), "failed");
                continue;
            }
            std::fprintf(out, "%-8s %-15s %10.3f %10.3f %9.0f %11s %9s%s\n", sizeName(size).c_str(),
                         system.label.c_str(), m.get("rtt_median_ms"), m.get("rtt_p99_ms"), m.get("rtt_samples"),
                         ratio(m.get("rtt_median_ms"), tcp.get("rtt_median_ms")).c_str(),
                         ratio(m.get("rtt_p99_ms"), tcp.get("rtt_p99_ms")).c_str(), m.ok ? "" : "  (failed)");
        }
    }
}

void printPushes(const Results& results, std::FILE* out) {
    std::fprintf(out, "\nOne-way push: objects pushed back to back until the receiver has taken them all\n");
    std::fprintf(out, "%-8s %-15s %11s %10s %19s %8s %9s\n", "payload", "system", "objects/s", "MB/s",
                 "taken/planned", "seconds", "rate/TCP");
    bool anyCapped = false;
    for (uint32_t size : results.sizes) {
        Push tcp = pushOf(measured(results, kReferenceKey, size), size);
        for (const SystemName& system : results.systems) {
            auto found = results.exchanges.find({system.key, size});
            if (found == results.exchanges.end()) {
                continue;
            }
            const Measured& m = found->second;
            Push p = pushOf(m, size);
            if (!p.present) {
                std::fprintf(out, "%-8s %-15s %11s\n", sizeName(size).c_str(), system.label.c_str(), "failed");
                continue;
            }
            // The footnote is printed only when at least one row carries the "*".
            anyCapped = anyCapped || p.capped;
            std::string taken = format("%.0f", m.get("push_objects")) + "/" + format("%.0f", m.get("push_planned")) +
                                (p.capped ? "*" : " ");
            std::fprintf(out, "%-8s %-15s %11.0f %10s %19s %8.2f %9s\n", sizeName(size).c_str(),
                         system.label.c_str(), p.objectsPerSecond, rateText(p.megabytesPerSecond).c_str(),
                         taken.c_str(), m.get("push_seconds"), ratio(p.objectsPerSecond, tcp.objectsPerSecond).c_str());
        }
    }
    if (anyCapped) {
        std::fprintf(out, "* stopped by the time cap: what the receiver had taken by then\n");
    }
}

// A negative share (no run time from the kernel) prints "-"; 0.0123 prints "1.23 %".
std::string shareText(double share) { return share < 0 ? "-" : format("%.2f %%", share * 100); }

void printIdle(const Results& results, std::FILE* out) {
    std::fprintf(out, "\nIdle node with engine threads, watched for %.1f s (CPU: share of one core; wake-ups: "
                 "context switches of all threads)\n", results.idleSeconds);
    std::fprintf(out, "%-22s %18s %15s %11s\n", "discovery reception", "CPU (utime+stime)", "CPU (run time)",
                 "wake-ups/s");
    const char* names[2] = {"off", "on (discovery_full)"};
    // The idle rows are printed with discovery on first, while the round-trip rows below go from
    // off to on.
    for (int on = 1; on >= 0; --on) {
        const IdleLoad& load = results.idle[on];
        if (!load.ok) {
            std::fprintf(out, "%-22s %18s\n", names[on], "failed");
            continue;
        }
        std::fprintf(out, "%-22s %18s %15s %11.0f\n", names[on], shareText(load.cpuShare).c_str(),
                     shareText(load.runShare).c_str(), load.wakeups);
    }
    std::fprintf(out, "\nRound trip with discovery reception, %s (ms)\n", sizeName(results.discoverySize).c_str());
    std::fprintf(out, "%-22s %10s %10s %9s %11s\n", "discovery reception", "median", "p99", "samples", "median/off");
    // The round-trip ratios are taken against the discovery-off run, not against TCP.
    const Measured& off = results.discoveryTrips[0];
    for (int on = 0; on <= 1; ++on) {
        const Measured& m = results.discoveryTrips[on];
        if (!m.has("rtt_median_ms")) {
            std::fprintf(out, "%-22s %10s\n", names[on], "failed");
            continue;
        }
        std::fprintf(out, "%-22s %10.3f %10.3f %9.0f %11s\n", names[on], m.get("rtt_median_ms"), m.get("rtt_p99_ms"),
                     m.get("rtt_samples"), ratio(m.get("rtt_median_ms"), off.get("rtt_median_ms")).c_str());
    }
}

// One Markdown table: a row per payload size, a column per system.
template <typename Cell>
void markdownTable(const Results& results, std::FILE* out, Cell cell) {
    // The header and separator rows follow the systems' order; each body row begins with a line
    // break, and one final newline closes the table.
    std::fprintf(out, "| Payload |");
    for (const SystemName& system : results.systems) {
        std::fprintf(out, " %s |", system.label.c_str());
    }
    std::fprintf(out, "\n|---|");
    for (size_t i = 0; i < results.systems.size(); ++i) {
        std::fprintf(out, "---|");
    }
    for (uint32_t size : results.sizes) {
        std::fprintf(out, "\n| %s |", sizeName(size).c_str());
        for (const SystemName& system : results.systems) {
            std::fprintf(out, " %s |", cell(system.key, size).c_str());
        }
    }
    std::fprintf(out, "\n");
}

// The cell reads as "median / p99", with the two ratios appended in parentheses only when asked.
std::string tripCell(const Measured& m, const Measured& reference, bool withRatio) {
    if (!m.has("rtt_median_ms")) {
        return "failed";
    }
    std::string text = format("%.3f", m.get("rtt_median_ms")) + " / " + format("%.3f", m.get("rtt_p99_ms"));
    if (withRatio) {
        text += " (" + ratio(m.get("rtt_median_ms"), reference.get("rtt_median_ms")) + " / " +
                ratio(m.get("rtt_p99_ms"), reference.get("rtt_p99_ms")) + ")";
    }
    return text;
}

}  // namespace

// A missing figure reads as 0, the same as a measured 0; callers use has() where the difference
// matters.
double Measured::get(const std::string& name) const {
    auto found = figures.find(name);
    return found != figures.end() ? found->second : 0;
}

// Each section is printed only when its data exists, so a run limited to idle nodes prints only
// the idle tables.
void printReport(const Results& results, std::FILE* out) {
    if (!results.exchanges.empty()) {
        printRoundTrips(results, out);
    }
    if (anyPush(results)) {
        printPushes(results, out);
    }
    if (results.idleRan) {
        printIdle(results, out);
    }
}

void printMarkdown(const Results& results, std::FILE* out) {
    if (!results.exchanges.empty()) {
        std::fprintf(out, "\nRound trip, median / p99 in ms (ratios to plain TCP):\n\n");
        markdownTable(results, out, [&](const std::string& key, uint32_t size) {
            // The reference column itself gets no ratio.
            return tripCell(measured(results, key, size), measured(results, kReferenceKey, size), key != kReferenceKey);
        });
    }
    if (anyPush(results)) {
        std::fprintf(out, "\nOne-way push, objects/s and MB/s (ratio to plain TCP; * stopped by the time cap):\n\n");
        markdownTable(results, out, [&](const std::string& key, uint32_t size) {
            Push p = pushOf(measured(results, key, size), size);
            Push tcp = pushOf(measured(results, kReferenceKey, size), size);
            if (!p.present) {
                return std::string("failed");
            }
            std::string text = format("%.0f/s", p.objectsPerSecond) + ", " + rateText(p.megabytesPerSecond) + " MB/s";
            if (key != kReferenceKey) {
                text += " (" + ratio(p.objectsPerSecond, tcp.objectsPerSecond) + ")";
            }
            return text + (p.capped ? "*" : "");
        });
    }
    if (results.idleRan) {
        std::fprintf(out, "\n| Idle node, engine threads running | CPU (%% of a core) | Wake-ups/s | Round trip %s, "
                     "median / p99 (ms) |\n|---|---|---|---|\n", sizeName(results.discoverySize).c_str());
        const char* names[2] = {"discovery reception off", "discovery reception on"};
        for (int on = 1; on >= 0; --on) {
            const IdleLoad& load = results.idle[on];
            // The formatted temporaries live until the end of this full expression, so their
            // c_str() pointers stay valid during fprintf. The round-trip cell is built with an
            // empty reference and without ratios.
            std::fprintf(out, "| %s | %s | %s | %s |\n", names[on],
                         load.ok ? format("%.2f", load.cpuShare * 100).c_str() : "failed",
                         load.ok ? format("%.0f", load.wakeups).c_str() : "failed",
                         tripCell(results.discoveryTrips[on], Measured(), false).c_str());
        }
    }
}

}  // namespace bench
