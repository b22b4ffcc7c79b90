// The peer table: columns as wide as their widest cell, figures not measured shown as "-".
#include "PeerTable.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Values.h"

namespace orvo {
namespace cli {

namespace {

// These are appended to the GIVEN_UP cell in this order, and each is read as an unsigned count on
// every peer.
const char* const kReasons[] = {"retries_exhausted", "node_removed", "engine_stopped", "connection_lost",
                                "network_left"};

std::string figure(const Record& value) {
    if (value.is_null()) {
        return "-";
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A reason is listed only when its count is nonzero. For example, given_up 3 with connection_lost
// 2 and the rest 0 gives "3 connection_lost=2".
std::string givenUpText(const Record& peer) {
    std::string text = figure(peer["given_up"]);
    for (const char* reason : kReasons) {
        if (peer[reason].get<uint64_t>() != 0) {
            text += std::string(" ") + reason + "=" + figure(peer[reason]);
        }
    }
    return text;
}

std::vector<std::string> row(const Record& peer) {
    // A via of 0 means the peer is reached directly, and it shows as "-".
    unsigned long long via = peer["via"].get<unsigned long long>();
    // Cells follow the header order in printPeerTable. A master peer's state gains a suffix, so
    // state S shows as "S master".
    return {idText(peer["din"].get<unsigned long long>()),
            figure(peer["state"]) + (peer["master"].get<bool>() ? " master" : ""),
            figure(peer["connections"]),
            via == 0 ? "-" : idText(via),
            figure(peer["round_trip_ms"]),
            figure(peer["clock"]),
            figure(peer["clock_offset_ms"]),
            figure(peer["objects_in"]),
            figure(peer["objects_out"]),
            figure(peer["bytes_in"]),
            figure(peer["bytes_out"]),
            figure(peer["queued"]),
            figure(peer["retries"]),
            figure(peer["last_heard_ms"]),
            givenUpText(peer)};
}

// Each cell except the last is padded to its column's width plus two spaces, so lines carry no
// trailing blanks. For example, a width of 5 and the cell "12" leave 5 spaces. The widths are
// computed over these same rows, so the subtraction never goes below zero.
std::string joined(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        if (i + 1 < cells.size()) {
            line += std::string(widths[i] - cells[i].size() + 2, ' ');
        }
    }
    return line;
}

// The record merges the node object with the delivery figures. The text line shows usage as
// used/capacity pairs, for example "3/16".
void printNode(const Record& state) {
    const Record& node = state["node"];
    Record record = {{"result", "statistics"}};
    // update appends the node's keys after "result", so the ordered JSON keeps "result" first.
    record.update(node);
    record["delivery"] = state["delivery"];
    auto used = [&](const char* what, const char* of) { return figure(node[what]) + "/" + figure(node[of]); };
    Output::instance().line(
        record, textLine("node", {{"din", idText(node["din"].get<unsigned long long>())},
                                  {"sid", idText(node["sid"].get<unsigned long long>())},
                                  {"master", node["master"].get<bool>() ? "true" : "false"},
                                  {"uptime_ms", figure(node["uptime_ms"])},
                                  {"connections", used("connections_used", "connections_capacity")},
                                  {"tx_budget", used("tx_budget_used", "tx_budget_size")},
                                  {"rx_budget", used("rx_budget_used", "rx_budget_size")},
                                  {"events_delivered", figure(node["events_delivered"])},
                                  {"sent", figure(state["delivery"]["sent"])},
                                  {"given_up", figure(state["delivery"]["given_up"])}}));
}

}  // namespace

void printPeerTable(const Record& state) {
    // The node line comes first in both modes.
    printNode(state);
    Output& out = Output::instance();
    if (out.json()) {
        for (const Record& peer : state["peers"]) {
            Record record = {{"result", "peer"}};
            record.update(peer);
            // The text is left empty because in JSON mode line writes only the record.
            out.line(record, "");
        }
        return;
    }
    // The header row sets the number of columns and becomes the first line of the table.
    std::vector<std::vector<std::string>> rows = {{"DIN", "STATE", "CONN", "VIA", "RTT_MS", "CLOCK", "OFFSET_MS",
                                                   "IN", "OUT", "BYTES_IN", "BYTES_OUT", "QUEUED", "RETRIES",
                                                   "HEARD_MS", "GIVEN_UP"}};
    for (const Record& peer : state["peers"]) {
        rows.push_back(row(peer));
    }
    // The header is measured along with the data, so each column is at least as wide as its title.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const std::vector<std::string>& cells : rows) {
        for (size_t i = 0; i < cells.size(); ++i) {
            widths[i] = std::max(widths[i], cells[i].size());
        }
    }
    for (const std::vector<std::string>& cells : rows) {
        // An empty record is enough here because line prints only the text when --json is off, and
        // the JSON case returned above.
        out.line(Record(), joined(cells, widths));
    }
}

}  // namespace cli
}  // namespace orvo
