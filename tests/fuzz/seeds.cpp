// Writes the seed corpora of the fuzz targets from the library's own encoders:
// fuzz_seeds <corpus folder> fills <corpus folder>/<target>/ with small valid inputs.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzNode.h"
#include "api/FileDepot.h"
#include "core/AuthHeader.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_LCK.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "protocol/MessageTemplates.h"
#include "support/FrameImage.h"
#include "support/RawPeer.h"
#include "support/RecordingDepot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Root folder of all corpora; main sets it from its argument before any seed writer runs, and
// write joins each target's folder onto it.
std::string corpus;

// Each call creates the target's folder; when it already exists, mkdir fails and its result is
// ignored. The file is opened in binary mode and overwritten.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::string folder = corpus + "/" + target;
    mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The first typeset of each message class: every class gets a frame.
unsigned short typesetOfClass(int classId) {
    // The counter is unsigned, not unsigned short: a 16-bit counter could never exceed 0xFFFF and
    // the loop would not end. When no typeset maps to classId, 0 is returned.
    for (unsigned typeset = 0; typeset <= 0xFFFF; ++typeset) {
        if (_getTypesetID(static_cast<unsigned short>(typeset)) == classId) {
            return static_cast<unsigned short>(typeset);
        }
    }
    return 0;
}

// Frames of every class, those with payloads carrying some.
std::vector<Bytes> sampleFrames() {
    std::vector<Bytes> frames;
    MessageTemplates templates = createMessageTemplates();
    // Each template index is a class id. The typeset is set first because, for some classes, the
    // header size depends on it.
    for (int id = 0; id < DME_CLASS_COUNT; ++id) {
        templates[id]->setTypeset(typesetOfClass(id));
        templates[id]->setOrigin(FuzzNode::PEER_A);
        templates[id]->setDestinationDin(FuzzNode::DIN_USER << 48);
        frames.push_back(frameOf(*templates[id]));
    }
    // The templates carry no payload, so frames with payloads follow: a user object of 300 pattern
    // bytes, a stream of the first 40 of them, a lock request with a 3-byte key and a DME_DPF
    // built with 64.
    DDO data(0x0100);
    Bytes payload = bytePattern(300, 7);
    data.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    frames.push_back(frameOf(DME_USR(FuzzNode::DIN_USER << 48, data)));
    DME_STREAM stream;
    stream.setTypeset(DME_STREAM::TYPESET_DATA);
    stream.setPayload(payload.data(), 40);
    frames.push_back(frameOf(stream));
    DME_LCK lock(DME_LCK::TYPESET_REQUEST);
    lock.setPayload("key", 3);
    frames.push_back(frameOf(lock));
    frames.push_back(frameOf(DME_DPF(64)));
    return frames;
}

// The frame_decoder input is three sections: stream, piece sizes and choices (the rest). A
// single-frame seed has an empty pieces section, which feeds the whole stream at once, and no
// choices, so no header is halted.
void frameSeeds() {
    std::vector<Bytes> frames = sampleFrames();
    Bytes all;
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes seed;
        appendSection(seed, frames[i]);
        appendSection(seed, {});
        write("frame_decoder", "frame_" + std::to_string(i), seed);
        append(all, frames[i]);
    }
    Bytes pieces;
    appendSection(pieces, all);
    // Piece codes below 0xF0 give code + 1 bytes, so 0, 1, 2, 27, 3, 200 cut the stream into
    // pieces of 1, 2, 3, 28, 4 and 201 bytes, repeating.
    appendSection(pieces, {0, 1, 2, 27, 3, 200});
    write("frame_decoder", "all_in_pieces", pieces);
    Bytes halted = pieces;
    // These bytes become the choices: bit 0 halts the frame, and the choices are used in turn, so
    // the second and third of every four headers are given up.
    append(halted, {0, 1, 1, 0});
    write("frame_decoder", "all_some_halted", halted);
}

// Each connection_header seed is one option byte followed by header bytes; the named constants set
// bits in that byte.
void headerSeeds() {
    unsigned long long sid = FuzzNode::SID_USER << 48;
    Bytes header = RawPeer::headerBytes(sid, FuzzNode::PEER_A);
    const uint8_t trustAll = 4;
    const uint8_t mappedPeer = 0x10;
    Bytes seed{trustAll};
    append(seed, header);
    write("connection_header", "trust_all", seed);
    seed = {static_cast<uint8_t>(mappedPeer | 1)};
    append(seed, header);
    write("connection_header", "mapped_peer", seed);
    seed = {static_cast<uint8_t>(trustAll | 0x08)};  // locked node
    append(seed, RawPeer::headerBytes(sid, 9ull << 48, 0x13));
    write("connection_header", "locked_node", seed);
    seed = {trustAll};
    // Only the first 30 header bytes are written, so the target sees a header cut short.
    append(seed, Bytes(header.begin(), header.begin() + 30));
    write("connection_header", "cut_short", seed);
}

void beaconSeeds() {
    struct Sample {
        const char* name;
        unsigned short typeset;
        std::string address;
    };
    for (const Sample& sample : {Sample{"request", DME_DSR::TYPESET_REQUEST, ""},
                                 Sample{"answer", DME_DSR::TYPESET_ANSWER, ""},
                                 Sample{"join", DME_DSR::TYPESET_JOIN, "127.0.0.1:4242"}}) {
        DME_DSR message(sample.typeset);
        message.setSid(FuzzNode::SID_USER << 48);
        if (!sample.address.empty()) {
            // The length counts the terminating NUL, which the discovery_beacon target relies on
            // to read the payload as address text.
            message.setPayload(sample.address.c_str(), static_cast<unsigned>(sample.address.size() + 1));
        }
        write("discovery_beacon", sample.name, frameOf(message));
    }
}

void setupSeeds() {
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    write("setup_file", "one_driver", text(R"({"sid": 1, "din": 2, "drivers": [{"link": 2, "uri": "127.0.0.1:47802"}]})"));
    write("setup_file", "two_drivers",
          text(R"({"sid": 5.0, "din": -1, "drivers": [{"link": true, "uri": "a"}, 3, {"link": 2, "uri": "10:1"}]})"));
    write("setup_file", "no_drivers", text(R"({"sid": 0, "din": 0, "drivers": []})"));
}

// Two backup_file seeds from one populated node: a leading 1 followed by one section per recorded
// record, and a leading 0 followed by the raw bytes of a file FileDepot wrote.
void backupSeeds() {
    FuzzNode node(false);
    node.populate();
    RecordingDepot records;
    node.agent.backupTo(records);
    Bytes sealed{1};
    for (const auto& record : records.records) {
        appendSection(sealed, record.second);
    }
    write("backup_file", "records", sealed);

    // The scratch file sits at the corpus root, outside every target folder, and is removed once
    // read.
    std::string path = corpus + "/backup.tmpfile";
    FileDepot file(path);
    node.agent.backupTo(file);
    std::ifstream in(path, std::ios::binary);
    Bytes raw{0};
    raw.insert(raw.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    write("backup_file", "file", raw);
    std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
        return 2;
    }
    corpus = argv[1];
    // The root is created before the writers run, since write creates only one folder level below
    // it.
    mkdir(corpus.c_str(), 0755);
    frameSeeds();
    headerSeeds();
    beaconSeeds();
    setupSeeds();
    backupSeeds();
    return 0;
}
