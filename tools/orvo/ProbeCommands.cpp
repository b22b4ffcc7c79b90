// orvo ping and orvo probe: the round trip of ping probes to a node, and the throughput of a
// train of padded packets that the node counts and reports back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "Values.h"
#include "messages/PayloadLimits.h"

namespace orvo {
namespace cli {

namespace {

// count is the number of pings, with intervalMs between one and the next.
struct PingOptions {
    PeerOptions peer;
    unsigned count = 1;
    unsigned intervalMs = 1000;
};

// packets is the length of the train, and blockSize is the payload bytes of each packet.
struct ProbeOptions {
    PeerOptions peer;
    unsigned packets = 100;
    unsigned blockSize = 65536;
};

// This rounds to two decimals, so 1.2345 gives "1.23".
std::string decimalText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

int ping(const PingOptions& options) {
    PeerSession session(options.peer);
    // The command requires the DIN (addPeerOptions is called with true), so peer() always holds a
    // value here.
    unsigned long long peer = *session.peer();
    unsigned answered = 0;
    for (unsigned seq = 1; seq <= options.count; ++seq) {
        // The pause comes only between pings, never before the first, and an interval of 0 sends
        // them back to back.
        if (seq > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
        }
        // Each ping gets a fresh deadline of now plus --timeout, so the timeout applies to every
        // ping separately.
        if (std::optional<double> ms = session.ping(session.deadline())) {
            ++answered;
            // The JSON line carries the full double, while the text line shows it rounded to two
            // decimals.
            Output::instance().line(
                {{"result", "reply"}, {"din", peer}, {"seq", seq}, {"time_ms", *ms}},
                textLine("reply",
                         {{"din", idText(peer)}, {"seq", std::to_string(seq)}, {"time_ms", decimalText(*ms)}}));
        } else {
            Output::instance().line({{"result", "lost"}, {"din", peer}, {"seq", seq}},
                                    textLine("lost", {{"din", idText(peer)}, {"seq", std::to_string(seq)}}));
        }
    }
    // The summary is printed before any failing exit, so a run with losses still reports its
    // counts.
    Output::instance().line({{"result", "ping"}, {"din", peer}, {"sent", options.count}, {"answered", answered}},
                            textLine("ping", {{"din", idText(peer)},
                                              {"sent", std::to_string(options.count)},
                                              {"answered", std::to_string(answered)}}));
    // Any loss fails the command. For example, count 5 with 3 answered gives "2 of 5 pings ...
    // went unanswered".
    if (answered < options.count) {
        throw ToolError(kExitNoAnswer, std::to_string(options.count - answered) + " of " +
                                           std::to_string(options.count) + " pings to node " + idText(peer) +
                                           " went unanswered" + kSilenceHint);
    }
    return kExitOk;
}

int probe(const ProbeOptions& options) {
    PeerSession session(options.peer);
    unsigned long long peer = *session.peer();
    // A single deadline covers both the opening ping and the wait for the result.
    Deadline deadline = session.deadline();
    // The result comes back as data: in a private network the clocks must agree first, which
    // the ping waits for.
    if (!session.ping(deadline)) {
        throw ToolError(kExitNoAnswer,
                        "node " + idText(peer) + " did not answer the ping that opens the probe" + kSilenceHint);
    }
    // The index is taken before the request, so a completion event that arrives at once is still
    // found, and older completions are ignored.
    size_t from = session.events().kept();
    session.api().frisbeeDPERF(peer, options.packets, options.blockSize, 0);
    // The wait accepts only a completion event from this peer.
    if (!session.events().waitFor(eventFrom("frisbeeDperfCompleted", peer), deadline, from)) {
        throw ToolError(kExitNoAnswer, "no throughput result from node " + idText(peer) + " in time");
    }
    dperf_info_result result = session.api().getFrisbeeResultDPERF();
    // From the sending of the first packet to the arrival of the last, on the agreed clock.
    unsigned long long first = result.sender_first_timestamp;
    // The span is 0 unless the remote's last timestamp is later than the sender's first, which
    // keeps the unsigned subtraction from wrapping.
    unsigned long long spanMs = result.remote_last_timestamp > first ? result.remote_last_timestamp - first : 0;
    // Bytes per millisecond divided by 1000 gives MB/s, and a span of 0 is treated as 1 ms. For
    // example, 6553600 bytes over 50 ms gives 131072 / 1000 = 131.07.
    double megabytesPerSecond =
        static_cast<double>(result.remote_data_counter) / static_cast<double>(std::max(spanMs, 1ull)) / 1000.0;
    // Both the packets sent and the packets counted are reported, so their difference shows how
    // many the node did not count.
    Output::instance().line({{"result", "probe"},
                             {"din", peer},
                             {"packets_sent", options.packets},
                             {"block_size", options.blockSize},
                             {"packets_counted", result.remote_pkt_counter},
                             {"bytes_counted", result.remote_data_counter},
                             {"span_ms", spanMs},
                             {"mb_per_s", megabytesPerSecond}},
                            textLine("probe", {{"din", idText(peer)},
                                               {"packets_sent", std::to_string(options.packets)},
                                               {"block_size", std::to_string(options.blockSize)},
                                               {"packets_counted", std::to_string(result.remote_pkt_counter)},
                                               {"bytes_counted", std::to_string(result.remote_data_counter)},
                                               {"span_ms", std::to_string(spanMs)},
                                               {"mb_per_s", decimalText(megabytesPerSecond)}}));
    return kExitOk;
}

}  // namespace

// Zero interval is allowed, while count must be at least 1; CLI11 enforces both ranges before ping
// runs.
Command addPingCommand(CLI::App& app) {
    auto options = std::make_shared<PingOptions>();
    CLI::App* command =
        app.add_subcommand("ping", "Ping a node and print each round trip (exit 4 when a ping goes unanswered)");
    addPeerOptions(*command, options->peer, true, "Milliseconds to wait for each answer");
    command->add_option("-c,--count", options->count, "Pings to send")->check(CLI::Range(1u, 1000000u));
    command->add_option("-i,--interval", options->intervalMs, "Milliseconds between pings")
        ->check(CLI::Range(0u, 3600000u));
    return {command, [options] { return ping(*options); }};
}

// The options object is shared with the callback, so it outlives this function until the command
// runs.
Command addProbeCommand(CLI::App& app) {
    auto options = std::make_shared<ProbeOptions>();
    CLI::App* command = app.add_subcommand(
        "probe", "Measure the throughput to a node: it counts a train of padded packets and reports back");
    addPeerOptions(*command, options->peer, true, "Milliseconds to wait for the ping and the result");
    command->add_option("--packets", options->packets, "Packets in the train")->check(CLI::Range(1u, 1000000u));
    // The block size is bounded by ORVO_MAX_PAYLOAD, so each packet fits in a single payload.
    command->add_option("--block", options->blockSize, "Payload bytes of each packet")
        ->check(CLI::Range(1u, ORVO_MAX_PAYLOAD));
    return {command, [options] { return probe(*options); }};
}

}  // namespace cli
}  // namespace orvo
