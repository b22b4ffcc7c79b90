// A node in a process of its own, driven line by line over standard input so that tests can
// run several nodes and script them. Replies start with "@R", events with "@E"; any other
// line is the library's own diagnostic output.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <functional>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/Agent.h"
#include "api/FileDepot.h"
#include "agent/Network.h"
#include "api/OrvoAPI.h"
#include "drivers/IDriver.h"
#include "messages/DDO.h"
#include "messages/DME_USR.h"
#include "protocol/ChannelContext.h"
#include "runtime/LittleEndian.h"
#include "runtime/Log.h"
#include "support/BulkTraffic.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own allocator keeps the count (its runtime provides this function).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::mutex outputLock;
// Set by "quiet": arrivals are no longer announced (bulk runs pull them on their own).
std::atomic<bool> quietArrivals{false};
// Bulk pushers and collectors started by "pushmany" and "pullmany"; stopped before the node ends.
std::vector<std::unique_ptr<BulkPusher>> pushers;
std::vector<std::unique_ptr<BulkCollector>> collectors;

void emit(const char* format, ...) {
    std::lock_guard<std::mutex> guard(outputLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string toHex(const unsigned char* data, unsigned size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0xF]);
    }
    return text.empty() ? "-" : text;
}

std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; text != "-" && i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The payload a test asks for by size: byte i is (i * 31 + seed) mod 256.
std::vector<unsigned char> pattern(unsigned size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (unsigned i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 31u + seed);
    }
    return bytes;
}

class PrintingHandler : public IOrvoApiEvent {
public:
    void dinAccepted(unsigned long long din) override { emit("@E dinAccepted %llu", din); }
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override {
        if (!quietArrivals.load()) {
            emit("@E ddoReceived %d %u %llu", size, typeset, origin);
        }
    }
    void frisbeeReceived(unsigned long long din) override { emit("@E frisbeeReceived %llu", din); }
    void nodeStateReceived(unsigned long long din) override { emit("@E nodeStateReceived %llu", din); }
    void atsSyncCompleted(unsigned long long din) override { emit("@E atsSyncCompleted %llu", din); }
    void frisbeeDperfCompleted(unsigned long long din, unsigned int a, unsigned int b) override {
        emit("@E frisbeeDperfCompleted %llu %u %u", din, a, b);
    }
    void networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) override {
        emit("@E networkDiscovered %llu %llu %d", din, sid, static_cast<int>(link));
    }
    void nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) override {
        emit("@E nodeConnectedToNetwork %llu %llu", sid, din);
    }
    void streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) override {
        emit("@E streamInfoReceived %llu %d %u", din, static_cast<int>(kind), value);
    }
};

unsigned long long number(std::istringstream& in) {
    std::string word;
    in >> word;
    return std::strtoull(word.c_str(), nullptr, 0);
}

void replyPulled(OrvoAPI& api, unsigned long long din, bool digestOnly) {
    DDO* out = nullptr;
    orvo_error_t code = api.pull(din, &out);
    if (code != ERROR_NONE || out == nullptr) {
        emit("@R %d", code);
        return;
    }
    std::unique_ptr<DDO> ddo(out);
    std::vector<unsigned char> bytes(ddo->getPayloadSize());
    ddo->getPayloadAsBinary(bytes.data(), 0, ddo->getPayloadSize());
    if (digestOnly) {
        unsigned long long digest = 1469598103934665603ull;  // FNV-1a
        for (unsigned char b : bytes) {
            digest = (digest ^ b) * 1099511628211ull;
        }
        emit("@R 0 %u %llu %u %llu", ddo->getTypeset(), ddo->getOrigin(), ddo->getPayloadSize(), digest);
    } else {
        emit("@R 0 %u %llu %u %s", ddo->getTypeset(), ddo->getOrigin(), ddo->getPayloadSize(),
             toHex(bytes.data(), ddo->getPayloadSize()).c_str());
    }
}

void replyStatus(const node_info_t& s) {
    emit("@R 0 %llu %llu %u %u %u %u %lld %d", s.sid, s.din, s.accept_request_policy, s.ddo_policy,
         s.discovery_state, s.linked, static_cast<long long>(s.oCap_net), s.net_in_sync ? 1 : 0);
}

// The registry's (node, channel) pairs: "din link address" each, "-" for no address.
void replyNodeMap(OrvoAPI& api) {
    Vector<node_map_entry_t> entries = api.getNodeList();
    std::string text;
    for (const node_map_entry_t& entry : entries) {
        text += " " + std::to_string(entry.din) + " " + std::to_string(static_cast<int>(entry.link)) + " " +
                (entry.address[0] != '\0' ? entry.address : "-");
    }
    emit("@R 0 %u%s", entries.size(), text.c_str());
}

// Pushes count objects whose 4-byte payload is their sequence number 0, 1, ...; the first
// refused push ends the run. Replies with its code and the number pushed.
// Pushes the objects numbered first to first + count - 1 (4 bytes, little-endian), stopping at
// the first refusal; replies with its code and how many were accepted.
void pushSequence(OrvoAPI& api, unsigned long long din, unsigned short typeset, unsigned count, unsigned first = 0) {
    unsigned pushed = 0;
    orvo_error_t code = ERROR_NONE;
    for (; pushed < count && code == ERROR_NONE; ++pushed) {
        uint8_t payload[4];
        le::put32(payload, first + pushed);
        DDO ddo(typeset);
        ddo.setPayload(payload, sizeof payload);
        code = api.push(din, &ddo);
    }
    emit("@R %d %u", code, code == ERROR_NONE ? pushed : pushed - 1);
}

void replyTypesets(OrvoAPI& api) {
    std::string text;
    for (unsigned short typeset : *api.listTypesets()) {
        text += " " + std::to_string(typeset);
    }
    emit("@R 0 %u%s", api.listTypesets()->size(), text.c_str());
}

void replyNodes(OrvoAPI& api) {
    Vector<node_network_info_t> nodes = api.listNodes();
    std::string text;
    for (const node_network_info_t& node : nodes) {
        text += " " + std::to_string(node.din);
    }
    emit("@R 0 %u%s", nodes.size(), text.c_str());
}

void replyPush(OrvoAPI& api, std::istringstream& in, bool patterned) {
    unsigned long long din = number(in);
    DDO ddo(static_cast<unsigned short>(number(in)));
    std::vector<unsigned char> bytes;
    if (patterned) {
        unsigned size = static_cast<unsigned>(number(in));
        bytes = pattern(size, static_cast<unsigned>(number(in)));
    } else {
        std::string hex;
        in >> hex;
        bytes = fromHex(hex);
    }
    ddo.setPayload(bytes.data(), static_cast<unsigned>(bytes.size()));
    emit("@R %d", api.push(din, &ddo));
}

void replyMap(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    std::string link, uri;
    if (in >> link >> uri) {
        emit("@R %d", api.map(din, static_cast<link_t>(std::stoi(link)), uri.c_str()));
    } else {
        emit("@R %d", api.map(din));
    }
}

void replyTypeset(OrvoAPI& api, std::istringstream& in) {
    auto typeset = static_cast<unsigned short>(number(in));
    std::string withCallback;
    in >> withCallback;
    OrvoAPI::typeset_callback_t callback;
    if (withCallback == "callback") {
        callback = [typeset](unsigned long long origin) { emit("@E callback %u %llu", typeset, origin); };
    }
    emit("@R %d", api.addTypeset(typeset, callback));
}

// Streams: "use din rx_queue_size retry timeout", "streamsend din size seed timeout retry"
// (a patterned block), "streamreceived din", "streamreceive din" (length and hex bytes),
// "streamend din".
void replyUse(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    auto rx = static_cast<unsigned>(number(in));
    auto retry = static_cast<unsigned>(number(in));
    emit("@R %d", api.use(din, rx, retry, static_cast<unsigned>(number(in))) ? 1 : 0);
}

void replyStreamSend(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    auto size = static_cast<unsigned>(number(in));
    std::vector<unsigned char> bytes = pattern(size, static_cast<unsigned>(number(in)));
    auto timeout = static_cast<unsigned>(number(in));
    emit("@R %d", api.send(din, bytes.data(), size, timeout, static_cast<unsigned>(number(in))));
}

void replyStreamReceive(OrvoAPI& api, std::istringstream& in) {
    unsigned char* chunk = nullptr;
    int length = api.receive(number(in), chunk);
    emit("@R %d %s", length, toHex(chunk, length > 0 ? static_cast<unsigned>(length) : 0).c_str());
}

// Probes: "icmp din timeout retry" answers the code and the milliseconds it took; "dperf din
// packets block_size"; "dperfresult" answers the six fields of the last result.
void replyIcmp(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    auto timeout = static_cast<unsigned>(number(in));
    auto started = std::chrono::steady_clock::now();
    orvo_error_t code = api.frisbeeICMP(din, timeout, static_cast<unsigned>(number(in)));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    emit("@R %d %lld", code, static_cast<long long>(took.count()));
}

void replyDperfResult(OrvoAPI& api) {
    dperf_info_result r = api.getFrisbeeResultDPERF();
    emit("@R 0 %llu %llu %llu %llu %llu %llu", static_cast<unsigned long long>(r.sender_first_timestamp),
         static_cast<unsigned long long>(r.local_end_timestamp),
         static_cast<unsigned long long>(r.remote_first_timestamp),
         static_cast<unsigned long long>(r.remote_last_timestamp),
         static_cast<unsigned long long>(r.remote_pkt_counter),
         static_cast<unsigned long long>(r.remote_data_counter));
}

void replySteps(OrvoAPI& api, std::istringstream& in) {
    unsigned long long count = number(in);
    int result = 0;
    for (unsigned long long i = 0; i < count; ++i) {
        result = api.doPerform(PERFORM_CORE_NO_THREAD);
    }
    emit("@R %d", result);
}

void reportEvent(const std::string& text) { emit("@E %s", text.c_str()); }

// Gives the local SID a temporal part: the node then belongs to a formed network and sends
// without clock exchanges.
int enterNetworkMode() {
    Agent& agent = *Agent::instance();
    const node_info_t& status = *agent.getLocalStatus();
    return agent.coreInit(status.sid | 0x5A5A5ull, status.din);
}

// Bytes the process has allocated and not freed.
unsigned long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// pushmany <din> <typeset> <count> <size> <seconds>: pushes in the background; "@E pushedall".
void startPushing(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    auto typeset = static_cast<unsigned short>(number(in));
    auto count = static_cast<unsigned>(number(in));
    auto size = static_cast<unsigned>(number(in));
    std::chrono::seconds limit(number(in));
    pushers.push_back(std::make_unique<BulkPusher>(api, din, typeset, count, size, limit, reportEvent));
    emit("@R 0");
}

// pullmany <din> <expected> <seconds>: pulls in the background; "@E collected".
void startPulling(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    auto expected = static_cast<unsigned>(number(in));
    std::chrono::seconds limit(number(in));
    collectors.push_back(std::make_unique<BulkCollector>(api, din, expected, limit, reportEvent));
    emit("@R 0");
}

// Backups: "store" and "load" reply 1 when the file depot kept or applied the backup, else 0.
void replyStore(OrvoAPI& api, std::istringstream& in) {
    std::string path;
    in >> path;
    FileDepot depot(path);
    emit("@R %d", api.storeConfiguration(&depot) ? 1 : 0);
}

void replyLoad(OrvoAPI& api, std::istringstream& in) {
    std::string path;
    in >> path;
    FileDepot depot(path);
    emit("@R %d", api.loadConfiguration(&depot) ? 1 : 0);
}

// Pushes object 0 of a sequence (as pushseq) and stores; replies with the store's result, then
// goes on pushing the next object and storing again without a pause, so that a kill almost
// certainly lands in the middle of a backup. Bounded, so a node nobody kills still ends.
void storeLoop(OrvoAPI& api, std::istringstream& in) {
    std::string path;
    in >> path;
    unsigned long long din = number(in);
    auto typeset = static_cast<unsigned short>(number(in));
    FileDepot depot(path);
    for (uint32_t i = 0; i < 100000; ++i) {
        uint8_t payload[4];
        le::put32(payload, i);
        DDO ddo(typeset);
        ddo.setPayload(payload, sizeof payload);
        bool stored = api.push(din, &ddo) == ERROR_NONE && api.storeConfiguration(&depot);
        if (i == 0) {
            emit("@R %d", stored ? 1 : 0);
        }
    }
}

// The queued user messages in order: "destination:typeset:payload" each, payloads of more
// than 16 bytes given by their size alone.
// Objects the node gives up: "@E deliveryFailed din typeset reason payload-hex" each.
void reportLosses(OrvoAPI& api) {
    api.setDeliveryFailureHandler([](unsigned long long din, const DDO& ddo, delivery_failure_t reason) {
        std::vector<unsigned char> bytes(ddo.getPayloadSize());
        ddo.getPayloadAsBinary(bytes.data(), 0, ddo.getPayloadSize());
        emit("@E deliveryFailed %llu %u %d %s", din, ddo.getTypeset(), static_cast<int>(reason),
             toHex(bytes.data(), ddo.getPayloadSize()).c_str());
    });
    emit("@R 0");
}

void replyDeliveryStatistics(OrvoAPI& api) {
    delivery_statistics_t s = api.getDeliveryStatistics();
    emit("@R 0 %llu %llu %llu %llu %llu %llu %llu", static_cast<unsigned long long>(s.sent),
         static_cast<unsigned long long>(s.given_up), static_cast<unsigned long long>(s.retries_exhausted),
         static_cast<unsigned long long>(s.node_removed), static_cast<unsigned long long>(s.engine_stopped),
         static_cast<unsigned long long>(s.connection_lost), static_cast<unsigned long long>(s.network_left));
}

// Connections the node has open to din (either side opened them).
void replyOpenChannels(unsigned long long din) {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    unsigned open = 0;
    for (uint32_t i = 0; i < agent.channels().size(); ++i) {
        const ChannelContext* ctx = agent.channels().get(i);
        if (ctx != nullptr && ctx->subAddress && ctx->subAddress->din == din) {
            ++open;
        }
    }
    emit("@R 0 %u", open);
}

void replyQueued() {
    std::string text;
    uint32_t count = 0;
    Agent::instance()->forEachQueued([&](DME& message) {
        auto* user = dynamic_cast<DME_USR*>(&message);
        if (user == nullptr) {
            return;
        }
        ++count;
        unsigned size = user->DDO::getPayloadSize();
        text += " " + std::to_string(user->getDestinationDin()) + ":" + std::to_string(user->getTypeset()) + ":" +
                (size <= 16 ? toHex(user->payloadData(), size) : std::to_string(size));
    });
    emit("@R 0 %u%s", count, text.c_str());
}

// The state of a network negotiation: "in_negotiation din_in_processing requested link".
void replyNegotiation() {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    emit("@R 0 %d %llu %d %d", Network::network_in_negotiation ? 1 : 0, Network::din_in_processing,
         Network::node_requested_network ? 1 : 0, Network::din_link_in_processing);
}

// True once every connection has handed all its queued bytes to the system.
bool outputWritten(Agent& agent) {
    DriversTab& drivers = agent.drivers();
    for (uint32_t identifier = 1; identifier <= drivers.getDriversCounter(); ++identifier) {
        IDriver* driver = drivers.getDriver(static_cast<int>(identifier));
        for (int sub = 0; driver != nullptr && sub < driver->get_max_subs(); ++sub) {
            if (driver->queued_bytes(sub) != 0) {
                return false;
            }
        }
    }
    return true;
}

// Set once the join command has replied.
std::atomic<bool> joinReplied{false};

// Ends the process the moment a master has locked this node: checked on the receiving thread
// after each of its passes, so the pass that handled the lock has written the answer and no
// later pass handles anything more.
void exitIfLocked() {
    Agent& agent = *Agent::instance();
    {
        Core::EngineGuard guard(agent.engineLock());
        if (!Network::node_requested_network) {
            return;
        }
    }
    // The lock can come before the join command has replied: the test waits for that reply.
    for (int wait = 0; wait < 1000 && (!outputWritten(agent) || !joinReplied.load()); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::_Exit(0);
}

void replyLocate(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    int timeout = static_cast<int>(number(in));
    emit("@R %d", api.locate(din, timeout, static_cast<int>(number(in))));
}

// The answer path of the last search: "din via rate delay mask".
void replyLocateResult(OrvoAPI& api) {
    locate_result_t r = api.getLocateResult();
    emit("@R 0 %llu %llu %u %u %u", static_cast<unsigned long long>(r.din), static_cast<unsigned long long>(r.via),
         r.path_rate, r.path_delay, r.link_mask);
}

std::string listed(const Vector<unsigned long long>& dins) {
    std::string text = std::to_string(dins.size());
    for (unsigned long long din : dins) {
        text += " " + std::to_string(din);
    }
    return text;
}

void replyAllNodes(OrvoAPI& api, std::istringstream& in) {
    emit("@R 0 %s", listed(api.getAllNodes(number(in))).c_str());
}

// A fetch-all that runs while the program goes on taking commands: its list comes as the
// event "allNodes count dins...".
std::thread backgroundFetch;

void startAllNodes(OrvoAPI& api, std::istringstream& in) {
    unsigned long long sid = number(in);
    if (backgroundFetch.joinable()) {
        backgroundFetch.join();
    }
    backgroundFetch = std::thread([&api, sid] { emit("@E allNodes %s", listed(api.getAllNodes(sid)).c_str()); });
    emit("@R 0");
}

// drain <din>: pulls everything that has come from the node; "@R 0 count numbers...", each
// object's number read from its first 4 payload bytes ("x" for a shorter payload).
void drainNumbers(OrvoAPI& api, std::istringstream& in) {
    unsigned long long din = number(in);
    std::string text;
    unsigned count = 0;
    DDO* out = nullptr;
    while (api.pull(din, &out) == ERROR_NONE && out != nullptr) {
        std::unique_ptr<DDO> ddo(out);
        out = nullptr;
        uint8_t head[4];
        bool numbered = ddo->getPayloadSize() >= sizeof head;
        if (numbered) {
            ddo->getPayloadAsBinary(head, 0, sizeof head);
        }
        text += numbered ? " " + std::to_string(le::get32(head)) : std::string(" x");
        ++count;
    }
    emit("@R 0 %u%s", count, text.c_str());
}

// "log default|silent|capture": where the library's texts go. Captured texts come back as
// events "log <kind> <text in hex>" (kind 0 a diagnostic, 1 an error).
void routeLog(OrvoAPI&, std::istringstream& in) {
    std::string mode;
    in >> mode;
    if (mode == "silent") {
        silenceOrvoLog();
    } else if (mode == "capture") {
        setOrvoLogSink([](orvo_log_kind_t kind, const char* text) {
            emit("@E log %d %s", static_cast<int>(kind),
                 toHex(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(std::strlen(text))).c_str());
        });
    } else {
        setOrvoLogSink(orvo_log_sink_t());
    }
    emit("@R 0");
}

using Command = std::function<void(OrvoAPI&, std::istringstream&)>;

// Every command the program understands; each one replies with exactly one "@R" line.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"init", [](OrvoAPI& api, std::istringstream& in) {
             unsigned long long sid = number(in);
             emit("@R %d", api.doInit(sid, number(in)));
         }},
        {"driver", [](OrvoAPI& api, std::istringstream& in) {
             auto link = static_cast<link_t>(number(in));
             std::string uri;
             in >> uri;
             emit("@R %d", api.enableDriver(link, uri.c_str()));
         }},
        {"map", replyMap},
        {"remove", [](OrvoAPI& api, std::istringstream& in) { emit("@R %d", api.remove(number(in))); }},
        {"accept", [](OrvoAPI& api, std::istringstream& in) {
             api.setAcceptRequestsLevel(static_cast<accept_request_policy_t>(number(in)));
             emit("@R 0");
         }},
        {"ddopolicy", [](OrvoAPI& api, std::istringstream& in) {
             api.setDDOPolicy(static_cast<ddo_policy_t>(number(in)));
             emit("@R 0");
         }},
        {"discoverystate", [](OrvoAPI& api, std::istringstream& in) {
             api.setDiscoveryState(static_cast<discovery_state_t>(number(in)));
             emit("@R 0");
         }},
        {"option", [](OrvoAPI& api, std::istringstream& in) {
             auto option = static_cast<option_t>(number(in));
             emit("@R %d", api.setOptions(option, static_cast<unsigned>(number(in))));
         }},
        {"maxerror", [](OrvoAPI& api, std::istringstream& in) {
             api.setATSMaxError(static_cast<int>(number(in)));
             emit("@R 0");
         }},
        {"perform", [](OrvoAPI& api, std::istringstream&) { emit("@R %d", api.doPerform(PERFORM_CORE_THREAD)); }},
        {"step", replySteps},
        {"push", [](OrvoAPI& api, std::istringstream& in) { replyPush(api, in, false); }},
        {"pushfill", [](OrvoAPI& api, std::istringstream& in) { replyPush(api, in, true); }},
        {"pushseq", [](OrvoAPI& api, std::istringstream& in) {
             unsigned long long din = number(in);
             auto typeset = static_cast<unsigned short>(number(in));
             pushSequence(api, din, typeset, static_cast<unsigned>(number(in)));
         }},
        {"pull", [](OrvoAPI& api, std::istringstream& in) { replyPulled(api, number(in), false); }},
        {"pulldigest", [](OrvoAPI& api, std::istringstream& in) { replyPulled(api, number(in), true); }},
        {"available", [](OrvoAPI& api, std::istringstream& in) {
             unsigned count = 0;
             orvo_error_t code = api.availablesPull(number(in), count);
             emit("@R %d %u", code, count);
         }},
        {"typeset", replyTypeset},
        {"typesets", [](OrvoAPI& api, std::istringstream&) { replyTypesets(api); }},
        {"nodes", [](OrvoAPI& api, std::istringstream&) { replyNodes(api); }},
        {"nodemap", [](OrvoAPI& api, std::istringstream&) { replyNodeMap(api); }},
        {"status", [](OrvoAPI& api, std::istringstream& in) { replyStatus(api.status(number(in))); }},
        {"getstatus", [](OrvoAPI& api, std::istringstream&) { replyStatus(api.getStatus()); }},
        {"fetch", [](OrvoAPI& api, std::istringstream& in) {
             api.fetch(number(in), 0);
             emit("@R 0");
         }},
        {"sendstatus", [](OrvoAPI& api, std::istringstream& in) { emit("@R %d", api.sendStatus(number(in))); }},
        {"ping", [](OrvoAPI& api, std::istringstream& in) { emit("@R %d", api.frisbee(number(in))); }},
        {"discovery", [](OrvoAPI& api, std::istringstream& in) {
             emit("@R %d", api.discovery(static_cast<link_t>(number(in))));
         }},
        {"discoverysid", [](OrvoAPI& api, std::istringstream& in) { emit("@R %d", api.discovery(number(in))); }},
        {"joinbeacon", [](OrvoAPI&, std::istringstream& in) {
             auto link = static_cast<link_t>(number(in));
             emit("@R %d", Agent::instance()->drivers().runDiscovery(link, number(in), true));
         }},
        {"createnetwork", [](OrvoAPI& api, std::istringstream&) { emit("@R %d", api.createNetwork()); }},
        {"join", [](OrvoAPI& api, std::istringstream& in) {
             unsigned long long sid = number(in);
             emit("@R %d", api.join(sid, static_cast<link_t>(number(in)), 5000));
             joinReplied.store(true);
         }},
        {"unbind", [](OrvoAPI& api, std::istringstream&) { emit("@R %d", api.unbindNetwork()); }},
        {"negotiation", [](OrvoAPI&, std::istringstream&) { replyNegotiation(); }},
        {"exitwhenlocked", [](OrvoAPI&, std::istringstream&) {
             Agent::instance()->setAfterReceivePass(exitIfLocked);
             emit("@R 0");
         }},
        {"locate", replyLocate},
        {"locateresult", [](OrvoAPI& api, std::istringstream&) { replyLocateResult(api); }},
        {"allnodes", replyAllNodes},
        {"allnodesasync", startAllNodes},
        {"stat", [](OrvoAPI& api, std::istringstream& in) {
             emit("@R 0 %lld", api.getSystemStatistics(static_cast<syscode_t>(number(in))));
         }},
        {"pushmany", startPushing},
        {"pullmany", startPulling},
        {"quiet", [](OrvoAPI&, std::istringstream&) {
             quietArrivals.store(true);
             emit("@R 0");
         }},
        {"stalltimeout", [](OrvoAPI&, std::istringstream& in) {
             Agent::instance()->setStallTimeout(static_cast<uint32_t>(number(in)));
             emit("@R 0");
         }},
        {"netmode", [](OrvoAPI&, std::istringstream&) { emit("@R %d", enterNetworkMode()); }},
        {"memory", [](OrvoAPI&, std::istringstream&) { emit("@R 0 %llu", heapInUse()); }},
        {"use", replyUse},
        {"streamsend", replyStreamSend},
        {"streamreceived", [](OrvoAPI& api, std::istringstream& in) { emit("@R %d", api.received(number(in))); }},
        {"streamreceive", replyStreamReceive},
        {"streamend", [](OrvoAPI& api, std::istringstream& in) { emit("@R %d", api.end(number(in)) ? 1 : 0); }},
        {"icmp", replyIcmp},
        {"dperf", [](OrvoAPI& api, std::istringstream& in) {
             unsigned long long din = number(in);
             auto packets = static_cast<unsigned>(number(in));
             emit("@R %d", api.frisbeeDPERF(din, packets, static_cast<unsigned>(number(in)), 0));
         }},
        {"dperfresult", [](OrvoAPI& api, std::istringstream&) { replyDperfResult(api); }},
        {"end", [](OrvoAPI& api, std::istringstream&) { emit("@R %d", api.doEnd()); }},
        {"reset", [](OrvoAPI& api, std::istringstream&) { emit("@R %d", api.doReset()); }},
        {"store", replyStore},
        {"load", replyLoad},
        {"storeloop", storeLoop},
        {"queued", [](OrvoAPI&, std::istringstream&) { replyQueued(); }},
        {"pushrange", [](OrvoAPI& api, std::istringstream& in) {
             unsigned long long din = number(in);
             auto typeset = static_cast<unsigned short>(number(in));
             auto first = static_cast<unsigned>(number(in));
             pushSequence(api, din, typeset, static_cast<unsigned>(number(in)), first);
         }},
        {"lossreport", [](OrvoAPI& api, std::istringstream&) { reportLosses(api); }},
        {"deliverystats", [](OrvoAPI& api, std::istringstream&) { replyDeliveryStatistics(api); }},
        {"openchannels", [](OrvoAPI&, std::istringstream& in) { replyOpenChannels(number(in)); }},
        {"drain", drainNumbers},
        {"log", routeLog},
    };
    return table;
}

// Runs one command line; false for "quit".
bool execute(OrvoAPI& api, const std::string& line) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    if (name == "quit") {
        return false;
    }
    auto command = commands().find(name);
    if (command == commands().end()) {
        emit("@R -1 unknown command");
    } else {
        command->second(api, in);
    }
    return true;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PrintingHandler handler;
    OrvoAPI api(&handler, "HARNESS");
    emit("@R ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && !execute(api, line)) {
            break;
        }
    }
    pushers.clear();
    collectors.clear();
    if (backgroundFetch.joinable()) {
        backgroundFetch.join();
    }
    api.doEnd();
    emit("@R bye");
    return 0;
}
