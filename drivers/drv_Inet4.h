// drv_Inet4: the IPv4 link driver. Channels are TCP connections on up to 20 sub-channel
// slots; discovery beacons are 255-byte UDP broadcasts to port 9999 of the host's /24. Every
// socket is non-blocking: each connection has a buffer of bytes received and a queue of bytes
// to write, and, once attached to the engine's loops, is served when it is ready.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "drivers/IDriver.h"
#include "drivers/InputBuffer.h"
#include "drivers/OutputQueue.h"
#include "drivers/SocketHandle.h"
#include "runtime/EventLoop.h"

class IDriverEvent;
class Uri_Inet4;

class drv_Inet4 : public IDriver {
public:
    static constexpr int kMaxSubs = 20;
    static constexpr int kMtu = 1416;
    static constexpr uint16_t kDiscoveryPort = 9999;
    static constexpr int kBeaconSize = 255;
    // A queue this long that drains wakes the output loop.
    static constexpr size_t kBackedUp = 64 * 1024;
    // Bytes a connection may have queued; a frame that does not fit behind them is refused.
    // The largest frame (a 64 MiB payload) still fits behind a backlog of small ones, such as
    // the connection header of the channel it opens.
    static constexpr size_t kMaxQueued = 64 * 1024 * 1024 + kBackedUp;
    // Socket reads per look at a connection, except receive's single one: what is decoded
    // between two receives says where a long payload's bytes go.
    static constexpr int kFillsPerPull = 8;

    drv_Inet4(IDriverEvent* handler, int identifier);
    ~drv_Inet4() override;

    int init(URI* uri) override;
    int enable() override;
    int disable() override;
    int run() override;
    bool is_active() override { return state_ == kEnabled; }
    bool is_opened() override { return open_sub_count_ > 0; }
    link_t get_link() override { return _LINK_INET4; }
    int get_mtu() override { return kMtu; }
    int get_status() override { return 0; }
    int get_max_subs() override { return kMaxSubs; }
    int open_sub(const URI* remote, int& sub) override;
    int close_sub(int sub) override;
    bool check_sub_closed_connection(int sub) override;
    int read(int sub, unsigned char* buffer, int max) override;
    int write(int sub, const unsigned char* data, int length) override;
    int flush(int sub, int count) override;
    int rx_data_ready(int sub) override;
    int check_discovery_beacon(char* buffer) override;
    int send_discovery_beacon(const char* buffer, unsigned length) override;

    void attach(EventLoop* input, EventLoop* output) override;
    int receive(int sub) override;
    int rx_buffered(int sub) override;
    int read_direct(int sub, unsigned char* buffer, int max) override;
    void cancel_read(int sub) override;
    bool queue_frame(int sub, const OutgoingPiece* pieces, int count, std::unique_ptr<OutgoingFrame>& keeper) override;
    long send_queued(int sub) override;
    size_t queued_bytes(int sub) override;
    std::vector<std::unique_ptr<OutgoingFrame>> take_unsent(int sub) override;
    bool is_sub_lost(int sub) override;
    bool hold_input(int sub, bool hold) override;

    int getIdentifier() const { return identifier_; }
    // Where beacons go (network byte order); 0 until init has seen a dotted host address.
    in_addr_t getBroadcastAddress() const { return broadcast_address_; }

private:
    enum State : int { kCreated = 0, kInitialised = 1, kEnabled = 2, kDisabled = 3 };

    // Calls back into the driver for one of its descriptors.
    class Watcher : public EventLoop::Handler {
    public:
        enum Kind { kListening, kBeacons, kInput, kOutput };
        void set(drv_Inet4* driver, Kind kind, int sub = -1) {
            driver_ = driver;
            kind_ = kind;
            sub_ = sub;
        }
        void onReady(uint32_t events) override;

    private:
        drv_Inet4* driver_ = nullptr;
        Kind kind_ = kInput;
        int sub_ = -1;
    };

    struct SubChannel {
        // Guards the socket and both buffers: one thread may receive while another writes.
        std::mutex io;
        SocketFd socket;
        bool incoming = false;
        uint32_t pending = 0;
        // Taken with a compare-and-swap, so that slots are claimed from several threads.
        std::atomic<bool> free{false};
        // An accepted connection is announced to the handler once its opening bytes came.
        bool announced = false;
        std::atomic<bool> lost{false};
        bool inputWatched = false;
        bool outputWatched = false;
        bool inputPaused = false;
        // Held back by the engine: only the peer's closing is watched for.
        bool inputHeld = false;
        bool peerClosing = false;  // seen closing while held: read to the end from then on
        uint32_t inputEvents = 0;  // what the input watch is for
        int64_t since = 0;     // accepted (opening awaited), or last output progress (steady ms)
        int64_t pausedAt = 0;  // input paused since (steady ms)
        uint32_t generation = 0;  // counts closes, so a slot handed out again is told apart
        InputBuffer input;
        OutputQueue output;
        Watcher inputWatcher;
        Watcher outputWatcher;
    };

    // Lowest free slot, claimed; -1 when none (slots are handed out only while enabled).
    int claimFreeSub();
    static bool isValidSub(int sub) { return sub >= 0 && sub < kMaxSubs; }
    // The entry of a sub-channel in use; null for a bad index or a free slot.
    SubChannel* usedSub(int sub);

    void releaseSockets();
    void openBeaconSockets(const Uri_Inet4& address);
    bool openListeningSocket(const Uri_Inet4& address);
    void closeAllSubs();
    void takeSub(int sub, SocketFd connection, bool incoming);
    void acceptPending();
    bool announce(int sub);
    void serveSub(int sub, uint32_t events);
    void serveOpening(int sub, SubChannel& entry);
    void serveOutput(int sub);
    void serveBeacons();
    int servicePass();
    // A descriptor not watched for a while because its input could not be taken.
    struct Pause {
        bool paused = false;
        int64_t since = 0;
    };
    void pause(Pause& state, void (drv_Inet4::*watch)(bool));
    bool resume(Pause& state, int64_t now, void (drv_Inet4::*watch)(bool));
    // Under the entry's lock: reads what the socket has into the buffer, with at most that
    // many reads.
    long pullIn(SubChannel& entry, int fills = kFillsPerPull);
    // Under the entry's lock, with an OrvoLogDeferral made before the lock was taken (what it
    // prints must reach a sink only once the lock is let go).
    long flushOutput(SubChannel& entry);
    static bool setWatched(EventLoop* loop, const SocketFd& socket, uint32_t events, Watcher* watcher, bool on);
    void watchInput(SubChannel& entry, bool on);
    void watchOutput(SubChannel& entry, bool on);
    void watchListening(bool on);
    void watchBeacons(bool on);
    // Tells the handler that an announced connection has gone and frees its slot, unless the
    // slot has been closed (and maybe handed out again) since generation was read.
    void reportLost(int sub, uint32_t generation);
    int readBuffered(int sub, unsigned char* buffer, int max, bool leavePlace);
    void closeIfSame(int sub, uint32_t generation);
    uint32_t stallTimeout() const;

    int state_ = kCreated;
    std::atomic<int> open_sub_count_{0};
    int identifier_;
    in_addr_t broadcast_address_ = 0;
    SocketFd beacon_send_;
    SocketFd beacon_receive_;
    SocketFd listening_;
    AddrInfoPtr listening_address_;
    IDriverEvent* handler_;
    EventLoop* inputLoop_ = nullptr;
    EventLoop* outputLoop_ = nullptr;
    Watcher listeningWatcher_;
    Watcher beaconWatcher_;
    Pause beaconsPause_;
    std::array<SubChannel, kMaxSubs> subs_;
};
