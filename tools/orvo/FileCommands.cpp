// orvo send-file and orvo receive-file: a file over a stream between two nodes. The sender
// opens a stream, sends the file in blocks, each acknowledged before the next, and closes it;
// the receiver writes every block as it arrives (a closed stream drops what was not read, so
// blocks are taken in the event itself) and ends when the stream closes.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "Values.h"
#include "runtime/Crc32.h"

namespace orvo {
namespace cli {

namespace {

// --block allows 1 byte up to 16 MiB (16u << 20); the default is 64 KiB.
struct SendFileOptions {
    PeerOptions peer;
    std::string path;
    unsigned blockSize = 65536;
};

struct ReceiveFileOptions {
    PeerOptions peer;
    std::string path;
    std::string accept;
    std::string from;
    // 1 MiB by default, passed to the engine as option_set_rt_buffer_size.
    unsigned bufferSize = 1u << 20;
};

// Eight lowercase hex digits with leading zeros, so 0x1a2b gives "00001a2b"; 16 bytes hold them
// and the terminator.
std::string crcText(uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// Only the JSON form carries time_ms; the text line gives din, bytes and crc32.
void printTransfer(const char* name, unsigned long long peer, uint64_t bytes, uint32_t crc, double ms) {
    Output::instance().line(
        {{"result", name}, {"din", peer}, {"bytes", bytes}, {"crc32", crcText(crc)}, {"time_ms", ms}},
        textLine(name, {{"din", idText(peer)}, {"bytes", std::to_string(bytes)}, {"crc32", crcText(crc)}}));
}

int sendFile(const SendFileOptions& options) {
    std::ifstream in(options.path, std::ios::binary);
    // The file is checked before the session starts, so a bad path is a usage error and no node is
    // set up.
    if (!in) {
        throw ToolError(kExitUsage, "cannot read " + options.path);
    }
    PeerSession session(options.peer);
    OrvoAPI& api = session.api();
    unsigned long long peer = *session.peer();
    unsigned timeout = options.peer.timeoutMs;
    auto start = std::chrono::steady_clock::now();
    // A stream not taken within the timeout ends the command with exit 4.
    if (!api.use(peer, 0, 1, timeout)) {
        throw ToolError(kExitNoAnswer, "node " + idText(peer) + " took no stream in time" + kSilenceHint);
    }
    std::vector<unsigned char> block(options.blockSize);
    uint64_t sent = 0;
    uint32_t crc = 0;
    // On the last, partial block read() fails but gcount() still holds its length, so the tail is
    // sent too; the loop ends when gcount() is 0. A 150000-byte file with 65536-byte blocks goes
    // out as 65536, 65536 and 18928 bytes.
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) ||
           in.gcount() > 0) {
        auto length = static_cast<unsigned>(in.gcount());
        // A block is never sent twice: one whose acknowledgement was lost may have arrived.
        if (api.send(peer, block.data(), length, timeout, 0) != static_cast<int>(length)) {
            api.end(peer);
            throw ToolError(kExitNoAnswer, "node " + idText(peer) + " did not acknowledge the block at byte " +
                                               std::to_string(sent) + " in time; the stream is closed");
        }
        // The CRC runs over the bytes sent, starting from 0, the same way the receiver works it
        // out from what it writes, so the two result lines can be compared.
        crc = crc32Update(crc, block.data(), length);
        sent += length;
    }
    // bad() marks a read error; reaching end of file alone does not set it.
    if (in.bad()) {
        api.end(peer);
        throw ToolError(kExitFailure, "reading " + options.path + " failed");
    }
    api.end(peer);
    printTransfer("sent", peer, sent, crc, millisecondsSince(start));
    return kExitOk;
}

// What arrives, written to the file from the engine's thread, and the end of the transfer. It
// hears events from the engine's start, and holds them back until the node it reads from is
// attached.
class FileSink {
public:
    // The file is truncated here, so an existing file is emptied even if nothing arrives.
    FileSink(const std::string& path, std::optional<unsigned long long> from)
        : out_(path, std::ios::binary | std::ios::trunc), from_(from) {}

    bool isOpen() const { return static_cast<bool>(out_); }

    void attach(OrvoAPI& api) {
        std::lock_guard<std::mutex> guard(lock_);
        api_ = &api;
        changed_.notify_all();
    }

    // Runs on the engine's thread for every event. The first streamInfoReceived that passes the
    // --from filter fixes sender_, and events from other nodes or after the close are dropped.
    // Waiting for attach means no block is read before api_ is set.
    void onEvent(const Record& event) {
        if (event["event"] != "streamInfoReceived") {
            return;
        }
        unsigned long long din = event["din"];
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return api_ != nullptr; });
        if (done_ || (from_ && *from_ != din) || (sender_ && *sender_ != din)) {
            return;
        }
        sender_ = din;
        switch (static_cast<stream_type>(event["kind"].get<int>())) {
            case STREAM_OPEN:
                break;
            case STREAM_DATA:
                drain(din);
                break;
            case STREAM_CLOSE:
                // The flush comes before done_ is set, so the file is written out when waitForEnd
                // returns.
                out_.flush();
                done_ = true;
                changed_.notify_all();
                break;
        }
    }

    // Whether the stream closed before the deadline.
    bool waitForEnd(Deadline deadline) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_until(guard, deadline, [this] { return done_; });
    }

    // Only valid once a stream event has set sender_, as it has when waitForEnd returned true.
    unsigned long long sender() const { return *sender_; }
    uint64_t bytes() const { return bytes_; }
    uint32_t crc() const { return crc_; }
    bool failed() const { return !out_; }

private:
    void drain(unsigned long long din) {
        std::vector<unsigned char> chunk;
        // Reads until receive gives 0 or less, taking every block held so far while still inside
        // the event.
        while (api_->receive(din, chunk) > 0) {
            out_.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            crc_ = crc32Update(crc_, chunk.data(), chunk.size());
            bytes_ += chunk.size();
        }
    }

    OrvoAPI* api_ = nullptr;
    std::ofstream out_;
    std::optional<unsigned long long> from_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<unsigned long long> sender_;
    bool done_ = false;
    uint64_t bytes_ = 0;
    uint32_t crc_ = 0;
};

int receiveFile(const ReceiveFileOptions& options) {
    std::optional<unsigned long long> from;
    if (!options.from.empty()) {
        unsigned long long din = *parseNumber(options.from);
        // A --from below 2^16 is moved into the top 16 bits, so 5 becomes 0x0005000000000000;
        // larger values are taken as a whole DIN.
        from = din < (1ull << 16) ? din << 48 : din;
    }
    FileSink sink(options.path, from);
    if (!sink.isOpen()) {
        throw ToolError(kExitUsage, "cannot write " + options.path);
    }
    // The listener is given to the session from the start, so the sink hears events from the
    // engine's start; onEvent holds them back until attach.
    PeerSession session(options.peer, [&sink](const Record& event) { sink.onEvent(event); });
    OrvoAPI& api = session.api();
    if (!options.accept.empty()) {
        api.setAcceptRequestsLevel(*parseAccept(options.accept));
    }
    api.setOptions(option_set_rt_buffer_size, options.bufferSize);
    // Attaching after the options are set releases the held events.
    sink.attach(api);
    Output::instance().line({{"event", "listening"}, {"din", api.getStatus().din}},
                            textLine("listening", {{"din", idText(api.getStatus().din)}}));
    auto start = std::chrono::steady_clock::now();
    if (!sink.waitForEnd(session.deadline())) {
        throw ToolError(kExitNoAnswer, "no whole file arrived in time");
    }
    // Write errors during the transfer only show here, after the stream has closed.
    if (sink.failed()) {
        throw ToolError(kExitFailure, "writing " + options.path + " failed");
    }
    printTransfer("received", sink.sender(), sink.bytes(), sink.crc(), millisecondsSince(start));
    return kExitOk;
}

}  // namespace

Command addSendFileCommand(CLI::App& app) {
    auto options = std::make_shared<SendFileOptions>();
    options->peer.timeoutMs = 10000;
    CLI::App* command = app.add_subcommand(
        "send-file", "Send a file to a node over a stream, block by block, each acknowledged (orvo receive-file on "
                     "the other side)");
    addPeerOptions(*command, options->peer, true, "Milliseconds to wait for the stream and for each block's "
                                                  "acknowledgement");
    command->add_option("file", options->path, "The file to send")->required()->type_name("PATH");
    // 16u << 20 is 16 MiB.
    command->add_option("--block", options->blockSize, "Bytes per block")->check(CLI::Range(1u, 16u << 20));
    return {command, [options] { return sendFile(*options); }};
}

Command addReceiveFileCommand(CLI::App& app) {
    auto options = std::make_shared<ReceiveFileOptions>();
    // Ten minutes by default, raised from the peer default so there is time to start the sender.
    options->peer.timeoutMs = 600000;
    CLI::App* command = app.add_subcommand(
        "receive-file", "Write the blocks of the first stream a node opens to a file, until it closes the stream");
    command->add_option("file", options->path, "Where to write what arrives")->required()->type_name("PATH");
    addNodeOptions(*command, options->peer.node);
    command->add_option("--from", options->from, "Take only a stream from this node")
        ->check(validatorFor(parseNumber, "DIN"))
        ->type_name("DIN");
    command->add_option("--accept", options->accept, std::string("Which requests to accept: ") + acceptNames())
        ->check(validatorFor(parseAccept, "LEVEL"))
        ->type_name("LEVEL");
    // Allowed from 1 KiB up to 1 GiB (1u << 30).
    command->add_option("--buffer", options->bufferSize, "Bytes of blocks the stream may hold unread")
        ->check(CLI::Range(1024u, 1u << 30));
    command->add_option("--timeout", options->peer.timeoutMs, "Milliseconds to wait for the whole file")
        ->check(CLI::Range(1u, 86400000u));
    addOutputOptions(*command, options->peer.node);
    return {command, [options] { return receiveFile(*options); }};
}

}  // namespace cli
}  // namespace orvo
