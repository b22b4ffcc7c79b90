// Fuzz target: the frame decoder of a channel on any byte stream, of every message class.
//
// Input: three sections (FuzzInput): the stream, the sizes of the pieces it arrives in, and
// the choices made for each decoded header (take the payload, or give the frame up). The
// stream is decoded twice: once arriving in those pieces, once all at once. The decoder
// resumes wherever a piece ends, so both runs must see the same frames with the same
// contents, end in the same state and leave the same bytes unread.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "messages/DME.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "protocol/ProtoORVOFIXHBV3.h"
#include "support/FakeDriver.h"

namespace {

constexpr unsigned long long kChannelDin = 0x0007000000000123ull;
// Room for the largest header with a discovery or lock payload behind it.
constexpr size_t kImageRoom = 1024;

// What the decoder reported, in order, as text: the frames' wire images make contents
// comparable whatever class they are.
class Decoding {
public:
    explicit Decoding(const std::vector<uint8_t>& choices) : choices_(choices) {}

    // Decodes what has come; stops when the decoder waits for more.
    void pump() {
        // Every round either consumes bytes, ends a frame or stops, so this bound is never
        // reached by a decoder that makes progress.
        for (int round = 0; round < 1 << 20; ++round) {
            if (protocol.getDecoderState() == ProtoORVOFIXHBV3::STATE_PAYLOAD_PENDING) {
                if (!payloadStep()) {
                    return;
                }
            } else if (protocol.protocolDecodeHeader() == 1) {
                headerDecoded();
            } else {
                return;
            }
        }
        std::fprintf(stderr, "the decoder keeps going without consuming anything\n");
        std::abort();
    }

    FakeDriver driver;
    std::string log;
    ProtoORVOFIXHBV3 protocol{kChannelDin, &driver, 0, nullptr};

private:
    void headerDecoded() {
        DME* message = protocol.takeDME();
        if (message == nullptr || message->getDelivery() != kChannelDin) {
            std::fprintf(stderr, "decoded header without its channel's delivery\n");
            std::abort();
        }
        log += "H" + std::to_string(message->getTypeset()) + ":" + image(*message->clone());
        uint8_t choice = choices_.empty() ? 0 : choices_[headers_ % choices_.size()];
        ++headers_;
        if (choice & 1) {
            protocol.protocolHalt();
            log += "|halt";
        }
    }

    // False when the payload waits for more bytes.
    bool payloadStep() {
        int result = protocol.protocolDecodePayload();
        if (result == IProtocol::PAYLOAD_INCOMPLETE) {
            return false;
        }
        if (result == 1) {
            log += "|P:" + image(*protocol.takeDME()->clone());
            // The payload was taken: asking again must find nothing pending.
            if (protocol.protocolDecodePayload() != 0) {
                std::fprintf(stderr, "a payload was handed out twice\n");
                std::abort();
            }
        } else {
            log += "|refused";
        }
        return true;
    }

    // The header as its class encodes it (with the discovery and lock payloads behind it),
    // then a user or stream payload. A probe's payload is filler: its size is in the header.
    static std::string image(const DME& message) {
        std::string bytes(kImageRoom, '\0');
        auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
        message.encodeHeader(out);
        size_t size = static_cast<size_t>(message.getHeaderSize());
        switch (message.getTypesetID()) {
            case DME_ID_DSR:
            case DME_ID_LCK:
                size += static_cast<size_t>(message.getPayloadSize());
                break;
            case DME_ID_USR: {
                const auto& user = static_cast<const DME_USR&>(message);
                unsigned length = user.DDO::getPayloadSize();
                bytes.resize(size + length);
                user.getPayloadAsBinary(reinterpret_cast<unsigned char*>(&bytes[size]), 0, length);
                return bytes;
            }
            case DME_ID_STREAM: {
                const auto& stream = static_cast<const DME_STREAM&>(message);
                bytes.resize(size);
                if (stream.getPayload() != nullptr) {
                    bytes.append(reinterpret_cast<const char*>(stream.getPayload()),
                                 static_cast<size_t>(stream.getPayloadSize()));
                }
                return bytes;
            }
            default:
                break;
        }
        bytes.resize(size);
        return bytes;
    }

    std::vector<uint8_t> choices_;
    size_t headers_ = 0;
};

// The size of the next piece: mostly small, now and then large.
size_t pieceSize(uint8_t code) { return code < 0xF0 ? code + 1u : size_t{256} << (code & 0x0F); }

}  // namespace

// Some message classes print what they decode: not for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    std::vector<uint8_t> stream = input.section();
    std::vector<uint8_t> pieces = input.section();
    std::vector<uint8_t> choices = input.rest();

    Decoding split(choices);
    split.protocol.protocolInit();
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        size_t n = pieces.empty() ? stream.size() : std::min(pieceSize(pieces[i % pieces.size()]), stream.size() - at);
        split.driver.feed(std::vector<uint8_t>(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
        at += n;
        split.pump();
    }
    split.pump();

    Decoding whole(choices);
    whole.protocol.protocolInit();
    whole.driver.feed(stream);
    whole.pump();

    if (split.log != whole.log || split.driver.pending() != whole.driver.pending() ||
        split.protocol.inFrame() != whole.protocol.inFrame() ||
        split.protocol.getDecoderState() != whole.protocol.getDecoderState()) {
        std::fprintf(stderr, "decoding depends on how the bytes were cut: %zu vs %zu bytes of log\n",
                     split.log.size(), whole.log.size());
        std::abort();
    }
    return 0;
}
