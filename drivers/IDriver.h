// IDriver: a link driver. It multiplexes byte-stream connections (sub-channels, addressed by
// a small index) and offers a connectionless channel for discovery beacons. The engine, the
// frame protocol and the driver table program against this interface only.
//
// No operation waits for the network. Incoming bytes are taken in by `receive` (or by the
// driver itself when it serves readiness from an event loop) and handed out by `read`; frames
// for the peer are queued with `queue_frame` and written by `send_queued` as the link takes
// them. A driver attached to event loops watches its descriptors there and reports through
// its IDriverEvent handler; an unattached one is served by calling `run`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/orvo_types.h"
#include "drivers/OutgoingFrame.h"

class EventLoop;
class URI;

class IDriver {
public:
    virtual ~IDriver() = default;

    virtual int init(URI* uri) = 0;  // non-zero on success
    virtual int enable() = 0;        // non-zero on success
    virtual int disable() = 0;
    // One service pass: accepts waiting connections, announces those whose opening bytes have
    // come, closes stalled and dead sub-channels. 1 when the driver wants another pass soon
    // (something is waiting or paused), 0 otherwise.
    virtual int run() = 0;
    virtual bool is_active() = 0;
    virtual bool is_opened() = 0;
    virtual link_t get_link() = 0;
    virtual int get_mtu() = 0;
    virtual int get_status() = 0;
    virtual int get_service_quality() { return 0; }
    virtual int get_max_subs() = 0;
    // 0 on success with the sub-channel index stored in sub; a non-zero code otherwise.
    virtual int open_sub(const URI* remote, int& sub) = 0;
    virtual int close_sub(int sub) = 0;
    // True when the sub-channel is free or its peer has gone (may look at the link).
    virtual bool check_sub_closed_connection(int sub) = 0;
    // At most max bytes of what has already come in; 0 when nothing, -1 on error.
    virtual int read(int sub, unsigned char* buffer, int max) = 0;
    // Sends the bytes as far as the link takes them now and queues the rest; length, or -1 on
    // error.
    virtual int write(int sub, const unsigned char* data, int length) = 0;
    // Discards up to count bytes of what has already come in; the number discarded.
    virtual int flush(int sub, int count) = 0;
    // Number of bytes waiting on the sub-channel (0 if none).
    virtual int rx_data_ready(int sub) = 0;
    // 0 when a complete beacon (255 bytes) has arrived in buffer, -1 otherwise.
    virtual int check_discovery_beacon(char* buffer) = 0;
    virtual int send_discovery_beacon(const char* buffer, unsigned length) = 0;

    // Watches the driver's descriptors on the loops: listening, beacon and incoming bytes on
    // `input`, room to write on `output`. Unattached, the driver is served through run().
    virtual void attach(EventLoop* /*input*/, EventLoop* /*output*/) {}
    // Takes in what the link has for the sub-channel; the bytes taken, 0 when none were
    // there, -1 once the connection has gone.
    virtual int receive(int /*sub*/) { return 0; }
    // Bytes taken in and not read yet, without looking at the link.
    virtual int rx_buffered(int sub) { return rx_data_ready(sub); }
    // As read; when it comes back short, the rest of buffer may receive the next bytes from
    // the link straight away (no copy), and the next read_direct at that place hands them out.
    // The buffer must stay valid until then, or until cancel_read.
    virtual int read_direct(int sub, unsigned char* buffer, int max) { return read(sub, buffer, max); }
    // Forgets where an unfinished read_direct wanted the next bytes put: that memory goes.
    virtual void cancel_read(int /*sub*/) {}
    // Queues one frame made of the pieces, in order, without writing anything. The keeper,
    // when given, is taken and released once the frame has been written; it keeps borrowed
    // pieces alive until then. False, with the keeper left where it was, when the sub-channel
    // cannot take the frame.
    virtual bool queue_frame(int sub, const OutgoingPiece* pieces, int count, std::unique_ptr<OutgoingFrame>& keeper);
    // Writes what is queued as far as the link takes it now; the bytes still queued, or -1
    // when the connection has gone.
    virtual long send_queued(int /*sub*/) { return 0; }
    // Bytes queued and not written yet.
    virtual size_t queued_bytes(int /*sub*/) { return 0; }
    // Takes back the keepers of the frames not completely written, oldest first.
    virtual std::vector<std::unique_ptr<OutgoingFrame>> take_unsent(int /*sub*/) { return {}; }
    // True when the sub-channel is free or known to have lost its connection; never looks at
    // the link.
    virtual bool is_sub_lost(int sub) { return check_sub_closed_connection(sub); }
    // Holds back (true) or lets go (false) the sub-channel's input: while held the link is not
    // read, so the peer is slowed down by the link's own flow control, but a peer that closes
    // is still noticed, and then what it sent is read to its end. False when the sub-channel
    // cannot be held: it is free, or its peer has closed.
    virtual bool hold_input(int /*sub*/, bool /*hold*/) { return false; }

    URI* getURI() const { return uri_; }

protected:
    URI* uri_ = nullptr;  // the driver's own address, given to init; not owned
};
