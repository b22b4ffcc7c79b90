// Streams: ordered, acknowledged flows of byte chunks between two nodes, stop-and-wait, kept
// in the stream table. The table lock is never held while a message is sent or an event is
// raised (see StreamTable.h for the lock order).
#include <algorithm>
#include <cstring>

#include "agent/Agent.h"
#include "agent/StreamTable.h"
#include "messages/DME_STREAM.h"
#include "messages/PayloadLimits.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

int sendStreamMessage(Agent& agent, unsigned short typeset, unsigned long long din, uint32_t id, uint32_t sequence,
                      const unsigned char* data = nullptr, unsigned count = 0) {
    DME_STREAM message;
    message.setTypeset(typeset);
    message.setOrigin(agent.getLocalStatus()->din);
    message.setDestinationDin(din);
    message.setStreamId(id);
    message.setSequence(sequence);
    if (count != 0) {
        message.setPayload(data, count);
    }
    return agent.sendDME(&message);
}

// The record at index still describes the stream that was set up there (nothing closed or
// reused it meanwhile).
bool stillThere(int index, unsigned long long din, uint32_t id, uint8_t state) {
    const stream_record& record = streams[index];
    return record.state == state && record.remote_din == din && record.stream_id == id;
}

// What a received message asks the agent to do once the table is released.
struct StreamReply {
    bool acknowledge = false;
    bool announce = false;
    stream_type kind = STREAM_OPEN;
};

}  // namespace

int Agent::openStream(unsigned long long din, unsigned capacity) {
    if (capacity == 0) {
        EngineGuard engine(engineLock());  // options are set under the engine lock
        capacity = options().rtBufferSize;
    }
    int index;
    uint32_t id;
    {
        Guard guard(streamsLock());
        if (find_stream_in(din, STREAM_STATE_OPEN, STREAM_STATE_OPEN) >= 0) {
            return 1;
        }
        index = alloc_stream(din, true);
        if (index < 0) {
            return 0;
        }
        stream_record& record = streams[index];
        record.waiting = true;
        record.next_sequence = record.awaited_sequence = record.expected_sequence = 0;
        record.capacity = capacity;
        id = record.stream_id;
    }
    if (sendStreamMessage(*this, DME_STREAM::TYPESET_OPEN, din, id, 0) == ERROR_NONE) {
        return 1;
    }
    // An open that never left would hold the record for good.
    Guard guard(streamsLock());
    if (stillThere(index, din, id, STREAM_STATE_OPENING)) {
        free_stream(index);
    }
    return 0;
}

bool Agent::isStreamOpen(unsigned long long din) {
    Guard guard(streamsLock());
    return find_stream_in(din, STREAM_STATE_OPEN, STREAM_STATE_OPEN) >= 0;
}

bool Agent::isStreamWaitingAck(unsigned long long din) {
    Guard guard(streamsLock());
    for (const stream_record& record : streams) {
        if (record.remote_din == din && record.state != STREAM_STATE_FREE) {
            return record.waiting;
        }
    }
    return false;
}

int Agent::sendStream(unsigned long long din, const unsigned char* data, unsigned count) {
    // An empty chunk is neither kept nor acknowledged by the receiver, and one above the
    // payload limit is refused by it: either would leave this side waiting for good.
    if (count == 0 || data == nullptr || count > ORVO_MAX_PAYLOAD) {
        return 0;
    }
    int index;
    uint32_t id;
    uint32_t sequence;
    {
        Guard guard(streamsLock());
        index = find_stream_in(din, STREAM_STATE_OPEN, STREAM_STATE_OPEN);
        if (index < 0 || streams[index].waiting) {
            return 0;
        }
        stream_record& record = streams[index];
        record.waiting = true;
        record.state = STREAM_STATE_IN_FLIGHT;
        record.awaited_sequence = record.next_sequence;
        id = record.stream_id;
        sequence = record.next_sequence;
    }
    if (sendStreamMessage(*this, DME_STREAM::TYPESET_DATA, din, id, sequence, data, count) == ERROR_NONE) {
        return static_cast<int>(count);
    }
    // Nothing left, so nothing will be acknowledged: the stream is free to try again.
    Guard guard(streamsLock());
    if (stillThere(index, din, id, STREAM_STATE_IN_FLIGHT) && streams[index].awaited_sequence == sequence) {
        streams[index].waiting = false;
        streams[index].state = STREAM_STATE_OPEN;
    }
    return 0;
}

int Agent::availableStreamBytes(unsigned long long din) {
    Guard guard(streamsLock());
    // Chunks that came in stay readable while this side's own data is in flight.
    int index = find_stream_in(din, STREAM_STATE_OPEN, STREAM_STATE_IN_FLIGHT);
    if (index < 0 || streams[index].chunks.empty()) {
        return 0;
    }
    return static_cast<int>(streams[index].chunks.front().size());
}

int Agent::recvStream(unsigned long long din, unsigned char** out) {
    if (out == nullptr) {
        return -1;
    }
    Guard guard(streamsLock());
    // A new call means the caller is done with what the last one handed out.
    release_kept_chunks(din);
    int index = find_stream_in(din, STREAM_STATE_OPEN, STREAM_STATE_IN_FLIGHT);
    if (index < 0) {
        return -1;
    }
    stream_record& record = streams[index];
    if (record.chunks.empty() || record.chunks.front().empty()) {
        return 0;
    }
    record.handed_out = std::move(record.chunks.front());
    record.chunks.pop_front();
    uint32_t length = static_cast<uint32_t>(record.handed_out.size());
    record.buffered -= length;
    *out = record.handed_out.data();
    return static_cast<int>(length);
}

int Agent::recvStreamCopy(unsigned long long din, std::vector<unsigned char>& out) {
    Guard guard(streamsLock());
    int index = find_stream_in(din, STREAM_STATE_OPEN, STREAM_STATE_IN_FLIGHT);
    if (index < 0) {
        return -1;
    }
    stream_record& record = streams[index];
    if (record.chunks.empty()) {
        return 0;
    }
    out = std::move(record.chunks.front());
    record.chunks.pop_front();
    record.buffered -= static_cast<uint32_t>(out.size());
    return static_cast<int>(out.size());
}

bool Agent::closeStream(unsigned long long din) {
    std::vector<uint32_t> ids;
    {
        Guard guard(streamsLock());
        for (int i = 0; i < STREAM_RECORDS; ++i) {
            if (streams[i].state != STREAM_STATE_FREE && streams[i].remote_din == din) {
                ids.push_back(streams[i].stream_id);
                free_stream(i);
            }
        }
    }
    // Each record gets its own close: the peer holds one record per stream ID.
    for (uint32_t id : ids) {
        sendStreamMessage(*this, DME_STREAM::TYPESET_CLOSE, din, id, 0);
    }
    return !ids.empty();
}

int Agent::processStreamDME(DME_STREAM* dme) {
    unsigned long long din = resolveDin(dme->getOrigin());
    uint32_t id = dme->getStreamId();
    uint32_t sequence = dme->getSequence();
    unsigned short typeset = dme->getTypeset();
    StreamReply reply;
    {
        Guard guard(streamsLock());
        int index = find_stream(din, id);
        if (index < 0 && typeset != DME_STREAM::TYPESET_OPEN) {
            return 0;
        }
        switch (typeset) {
            case DME_STREAM::TYPESET_OPEN:
                if (index < 0) {
                    index = alloc_stream(din, false);
                    if (index < 0) {
                        return 0;  // table full: no acknowledgement
                    }
                    stream_record& record = streams[index];
                    record.waiting = false;
                    record.state = STREAM_STATE_OPEN;
                    record.stream_id = id;
                    record.expected_sequence = 1;
                    record.next_sequence = 0;
                    record.capacity = options().rtBufferSize;
                    reply.announce = true;
                    reply.kind = STREAM_OPEN;
                }
                reply.acknowledge = true;
                sequence = 0;
                break;
            case DME_STREAM::TYPESET_DATA: {
                stream_record& record = streams[index];
                if (sequence != record.expected_sequence) {
                    return 0;
                }
                ++record.expected_sequence;
                uint32_t size = static_cast<uint32_t>(std::max(dme->getPayloadSize(), 0));
                if (size != 0 && dme->getPayload() != nullptr &&
                    static_cast<uint64_t>(record.buffered) + size <= record.capacity) {
                    record.chunks.emplace_back(dme->getPayload(), dme->getPayload() + size);
                    record.buffered += size;
                    reply.acknowledge = reply.announce = true;
                    reply.kind = STREAM_DATA;
                }
                break;
            }
            case DME_STREAM::TYPESET_ACK: {
                stream_record& record = streams[index];
                if (record.waiting && record.awaited_sequence == sequence) {
                    record.waiting = false;
                    record.state = STREAM_STATE_OPEN;
                    ++record.next_sequence;
                }
                break;
            }
            case DME_STREAM::TYPESET_CLOSE:
                free_stream(index);
                reply.announce = true;
                reply.kind = STREAM_CLOSE;
                break;
            default:
                break;
        }
    }
    if (reply.announce) {
        triggerEvent(EVENT_STREAM_INFO_RECEIVED, din, reply.kind, id);
    }
    if (reply.acknowledge) {
        sendStreamMessage(*this, DME_STREAM::TYPESET_ACK, din, id, sequence);
    }
    return 0;
}
