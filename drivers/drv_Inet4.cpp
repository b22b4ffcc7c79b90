/*
 * A TCP driver over IPv4 that keeps up to kMaxSubs sub-channels and sends and receives UDP
 * discovery beacons on the host's /24 broadcast address. init opens the beacon sockets and an
 * unbound listening socket, enable binds and listens, and attach registers Watchers with the input
 * and output event loops. Each Watcher sends readiness to acceptPending, serveBeacons, serveSub or
 * serveOutput. Every SubChannel is guarded by its own io mutex; its atomic free flag is claimed by
 * compare-and-swap, and its generation rises on each close so that late callbacks leave a reused
 * slot alone. run calls servicePass for periodic upkeep: lost and stalled slots are reported and
 * closed, and paused watches are restored.
 */
#include "drivers/drv_Inet4.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drivers/IDriverEvent.h"
#include "drivers/URI.h"
#include "drivers/Uri_Inet4.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kSubnetMask = 0xFFFFFF00u;  // beacons stay on the host's /24
// A paused descriptor is looked at again after this long.
constexpr int64_t kRecheckMillis = 100;

// Repeats a system call that a signal interrupted before it did anything.
template <class Call>
auto retryOnEintr(Call call) -> decltype(call()) {
    decltype(call()) result;
    // Only a negative result with errno EINTR repeats; any other failure returns with errno as the
    // call left it.
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

void setIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof(value));
}

// Starts a connection without waiting. On loopback the outcome is known as soon as connect
// returns, so a refusal already recorded on the socket fails here; elsewhere the connection
// completes (or fails) later. 0 on success or in progress, -1 with errno set otherwise.
int startConnect(int fd, const sockaddr* address, socklen_t length) {
    // The socket is non-blocking, so connect usually returns EINPROGRESS instead of 0.
    if (retryOnEintr([&] { return ::connect(fd, address, length); }) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        return -1;
    }
    // SO_ERROR holds the error the socket has already recorded; 0 means the connection is still in
    // progress or has completed.
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return -1;
    }
    // errno is set so that the caller's strerror(errno) reports the recorded refusal, not
    // EINPROGRESS.
    errno = error;
    return error == 0 ? 0 : -1;
}

// The host must already be in network byte order; only the port is converted here.
sockaddr_in inet4SocketAddress(in_addr_t host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = host;
    return address;
}

bool bindInet4(int fd, in_addr_t host, uint16_t port) {
    sockaddr_in address = inet4SocketAddress(host, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// A beacon socket bound to host:port; closed (absent) when the bind fails, so beacons never
// leave from an address other than the host's. The receiving socket shares the discovery
// port with every other driver and node on the machine.
SocketFd openBeaconSocket(in_addr_t host, uint16_t port, bool sharePort) {
    // Non-blocking, so the recvfrom and sendto calls on these sockets return at once instead of
    // holding up a loop thread.
    SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.isOpen()) {
        return fd;
    }
    // SO_BROADCAST is needed before sendto will accept the subnet broadcast address.
    setIntOption(fd.get(), SOL_SOCKET, SO_BROADCAST, 1);
    setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (sharePort) {
        // Only the receiving socket shares its port, which lets every driver on the machine bind
        // kDiscoveryPort at the same time.
        setIntOption(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
    }
    if (!bindInet4(fd.get(), host, port)) {
        // After the reset the socket reads as closed, and the beacon send and receive methods
        // return -1 for it.
        fd.reset();
    }
    return fd;
}

AddrInfoPtr resolveTcp(const char* host, const char* service, int flags, int& error) {
    // Only IPv4 TCP entries are requested, so the first entry can be used directly for a stream
    // socket.
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    error = ::getaddrinfo(host, service, &hints, &list);
    // On failure the list is null and error holds the getaddrinfo code.
    return AddrInfoPtr(error == 0 ? list : nullptr);
}

// The host and port of a usable address; nothing (EAI_NONAME) for one that is not, which is
// never handed to the resolver: it would wrap a port beyond 65535 or read "1.2.3" as 1.2.0.3.
AddrInfoPtr resolveAddress(const Uri_Inet4& address, int flags, int& error) {
    if (!address.isUsable()) {
        error = EAI_NONAME;
        return nullptr;
    }
    // AI_NUMERICSERV makes the resolver read a digits-only service as a port, never look it up as
    // a service name.
    flags |= address.isNumericService() ? AI_NUMERICSERV : 0;
    return resolveTcp(address.getHost().c_str(), address.getService().c_str(), flags, error);
}

// Dead peers are noticed after about 15 s of silence (5 s idle, then 2 probes 5 s apart).
void setChannelOptions(int fd) {
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 2);
}

const Uri_Inet4* inet4Address(const URI* uri) {
    // The cast gives null when the parsed form is not an IPv4 address, so init and open_sub reject
    // a URI of another kind.
    return uri == nullptr ? nullptr : dynamic_cast<const Uri_Inet4*>(uri->getParsed());
}

void printSendError(int error) { logDiagnostic("Error sending data: %s\n", std::strerror(error)); }

}  // namespace

void drv_Inet4::Watcher::onReady(uint32_t events) {
    // Each watcher carries its kind and sub index, so one callback type serves four handlers; only
    // input uses the event mask.
    switch (kind_) {
        case kListening:
            driver_->acceptPending();
            break;
        case kBeacons:
            driver_->serveBeacons();
            break;
        case kInput:
            driver_->serveSub(sub_, events);
            break;
        case kOutput:
            driver_->serveOutput(sub_);
            break;
    }
}

// Watchers are bound to their slot once and reused for every connection that slot later holds.
drv_Inet4::drv_Inet4(IDriverEvent* handler, int identifier) : identifier_(identifier), handler_(handler) {
    listeningWatcher_.set(this, Watcher::kListening);
    beaconWatcher_.set(this, Watcher::kBeacons);
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        subs_[sub].inputWatcher.set(this, Watcher::kInput, sub);
        subs_[sub].outputWatcher.set(this, Watcher::kOutput, sub);
    }
}

drv_Inet4::~drv_Inet4() {
    // Sub-channels are closed first so their watches are removed while the loop pointers are still
    // set.
    closeAllSubs();
    releaseSockets();
}

void drv_Inet4::attach(EventLoop* input, EventLoop* output) {
    inputLoop_ = input;
    outputLoop_ = output;
    // Listening is watched only once enabled. Beacon watching is asked for in any case, and
    // setWatched declines it while no receive socket is open.
    watchListening(state_ == kEnabled);
    watchBeacons(true);
}

uint32_t drv_Inet4::stallTimeout() const { return handler_ != nullptr ? handler_->stallTimeoutMillis() : 30000; }

int drv_Inet4::init(URI* uri) {
    // An enabled driver keeps its sockets and reports success; from any other state the old
    // sockets are released and opened again.
    if (state_ == kEnabled) {
        return 1;
    }
    const Uri_Inet4* address = inet4Address(uri);
    if (address == nullptr) {
        return 0;
    }
    releaseSockets();
    uri_ = uri;
    state_ = kCreated;
    // Beacon sockets may fail to open without failing init; only the listening socket is required.
    openBeaconSockets(*address);
    if (!openListeningSocket(*address)) {
        releaseSockets();
        return 0;
    }
    // Asked again here because attach may have run before this socket existed.
    watchBeacons(true);
    state_ = kInitialised;
    return 1;
}

void drv_Inet4::releaseSockets() {
    watchBeacons(false);
    watchListening(false);
    beacon_send_.reset();
    beacon_receive_.reset();
    listening_.reset();
    listening_address_.reset();
    broadcast_address_ = 0;
}

void drv_Inet4::openBeaconSockets(const Uri_Inet4& address) {
    in_addr host{};
    // Beacons are sent only when the host is a literal dotted address; for a host name there is no
    // send socket and the broadcast address stays 0.
    if (::inet_pton(AF_INET, address.getHost().c_str(), &host) == 1) {
        broadcast_address_ = host.s_addr | ~htonl(kSubnetMask);
        beacon_send_ = openBeaconSocket(host.s_addr, 0, false);
    }
    // The receive socket binds every local address, so beacons from any interface arrive.
    beacon_receive_ = openBeaconSocket(htonl(INADDR_ANY), kDiscoveryPort, true);
}

// Listens on the host given: every local address only for 0.0.0.0.
bool drv_Inet4::openListeningSocket(const Uri_Inet4& address) {
    int error = 0;
    listening_address_ = resolveAddress(address, AI_PASSIVE, error);
    const addrinfo* first = listening_address_.get();
    if (first == nullptr) {
        return false;
    }
    // The socket is only created here; bind and listen happen in enable, so the port is not taken
    // before then.
    listening_.reset(::socket(first->ai_family, first->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              first->ai_protocol));
    return listening_.isOpen();
}

int drv_Inet4::enable() {
    // Only an initialised driver can be enabled: disable drops the listening socket, so a disabled
    // driver must run init again first.
    if (state_ != kInitialised) {
        return 0;
    }
    closeAllSubs();
    // close_sub never changes open_sub_count_, so the count is cleared here after closing every
    // slot.
    open_sub_count_ = 0;
    int fd = listening_.get();
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    const addrinfo* address = listening_address_.get();
    // A failed bind or listen leaves the state at kInitialised, so enable can be tried again. The
    // backlog is kMaxSubs.
    if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, kMaxSubs) != 0) {
        return 0;
    }
    state_ = kEnabled;
    watchListening(true);
    return 1;
}

int drv_Inet4::disable() {
    // Returns the current state unchanged when the driver is not enabled.
    if (state_ != kEnabled) {
        return state_;
    }
    closeAllSubs();
    watchListening(false);
    listening_.reset();
    state_ = kDisabled;
    return state_;
}

void drv_Inet4::closeAllSubs() {
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        close_sub(sub);
    }
}

void drv_Inet4::watchListening(bool on) {
    // While the driver is not enabled the listening socket is unwatched, whatever on asks for.
    setWatched(inputLoop_, listening_, EPOLLIN, &listeningWatcher_, on && state_ == kEnabled);
}

void drv_Inet4::watchBeacons(bool on) { setWatched(inputLoop_, beacon_receive_, EPOLLIN, &beaconWatcher_, on); }

void drv_Inet4::watchInput(SubChannel& entry, bool on) {
    // Held input is watched only for the peer's hang-up, so its bytes stay in the kernel until
    // released.
    uint32_t events = entry.inputHeld ? EPOLLRDHUP : EPOLLIN;
    // The watch is redone when on changes or when the event mask changes while watched, such as
    // EPOLLIN to EPOLLRDHUP when input is held.
    if (entry.inputWatched != on || (on && entry.inputEvents != events)) {
        // Without a loop or socket setWatched returns false, so the entry is recorded as
        // unwatched.
        entry.inputWatched = setWatched(inputLoop_, entry.socket, events, &entry.inputWatcher, on) && on;
        entry.inputEvents = entry.inputWatched ? events : 0;
    }
}

void drv_Inet4::watchOutput(SubChannel& entry, bool on) {
    // The output watch is touched only when its wanted state changes.
    if (entry.outputWatched != on) {
        entry.outputWatched = setWatched(outputLoop_, entry.socket, EPOLLOUT, &entry.outputWatcher, on) && on;
    }
}

// Starts or stops watching the socket on the loop; false when there is no loop or socket.
bool drv_Inet4::setWatched(EventLoop* loop, const SocketFd& socket, uint32_t events, Watcher* watcher, bool on) {
    // A missing loop means the driver is polled through run instead.
    if (loop == nullptr || !socket.isOpen()) {
        return false;
    }
    if (on) {
        loop->watch(socket.get(), events, watcher);
    } else {
        loop->unwatch(socket.get());
    }
    return true;
}

int drv_Inet4::run() {
    // Returns 1 while servicePass wants another pass soon, 0 otherwise.
    if (state_ != kEnabled) {
        return 0;
    }
    // Without an input loop nothing reacts to incoming connections, so run accepts them.
    if (inputLoop_ == nullptr) {
        acceptPending();  // attached, the listening socket's readiness calls it
    }
    return servicePass();
}

// Frees slots whose connection went, closes those stalled, and watches again what was paused.
int drv_Inet4::servicePass() {
    enum Action { kNone, kLost, kStalled };
    int64_t now = Clock::steadyMillis();
    int64_t timeout = stallTimeout();
    int wanted = 0;
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        SubChannel& entry = subs_[sub];
        if (entry.free.load()) {
            continue;
        }
        Action action = kNone;
        uint32_t generation;
        {
            // Declared before the guard, so it is destroyed after the mutex has been released.
            OrvoLogDeferral printAfterUnlock;
            std::lock_guard<std::mutex> guard(entry.io);
            generation = entry.generation;
            // An accepted sub-channel that is not yet announced still owes its opening bytes;
            // unsent output is owed too.
            bool opening = entry.incoming && !entry.announced;
            bool owing = opening || !entry.output.empty();
            if (entry.lost.load()) {
                action = kLost;
            } else if (owing && now - entry.since >= timeout) {
                action = kStalled;
            } else if (owing) {
                // wanted asks the caller to call run again soon, while something is owed or input
                // is paused.
                wanted = 1;
            }
            if (entry.inputPaused) {
                // Paused input is watched again 100 ms after pausedAt.
                if (now - entry.pausedAt >= kRecheckMillis) {
                    entry.inputPaused = false;
                    watchInput(entry, true);
                }
                wanted = 1;
            }
            if (action == kStalled) {
                // A connection stalled before its opening bytes came is closed without a log line.
                if (!opening) {
                    logDiagnostic("Closed sub-channel %d: its peer took nothing for %lld ms\n", sub,
                                  static_cast<long long>(timeout));
                }
                entry.lost.store(true);
            }
        }
        if (action != kNone) {
            // Reported after the lock is released, because reportLost calls the handler and
            // close_sub takes the same mutex; the saved generation keeps a slot reopened in
            // between from being closed.
            reportLost(sub, generation);
        }
    }
    bool paused = resume(beaconsPause_, now, &drv_Inet4::watchBeacons);
    return wanted != 0 || paused ? 1 : 0;
}

void drv_Inet4::pause(Pause& state, void (drv_Inet4::*watch)(bool)) {
    // A second pause changes nothing, so since keeps the time of the first one.
    if (!state.paused) {
        (this->*watch)(false);
        state.paused = true;
        state.since = Clock::steadyMillis();
    }
}

// Watches a paused descriptor again once it has been left alone for a while; true while it
// is (or was until now) paused.
bool drv_Inet4::resume(Pause& state, int64_t now, void (drv_Inet4::*watch)(bool)) {
    if (!state.paused) {
        return false;
    }
    // Paused at 1000 ms, the watch returns at 1100 ms; before then only true is returned.
    if (now - state.since >= kRecheckMillis) {
        state.paused = false;
        (this->*watch)(true);
    }
    return true;
}

void drv_Inet4::acceptPending() {
    if (state_ != kEnabled || !listening_.isOpen()) {
        return;
    }
    // Bounded to kMaxSubs + 1 connections per call, so one readiness event cannot loop without
    // end.
    for (int accepted = 0; accepted <= kMaxSubs; ++accepted) {
        SocketFd connection(retryOnEintr(
            [&] { return ::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
        if (!connection.isOpen()) {
            return;
        }
        // The connection is accepted before a slot is looked for, so the backlog drains even when
        // every slot is taken.
        int sub = claimFreeSub();
        if (sub < 0) {
            continue;  // with no slot the connection is closed here, unannounced
        }
        // incoming marks the slot as unannounced until its opening bytes are in.
        takeSub(sub, std::move(connection), true);
        serveOpening(sub, subs_[sub]);
    }
}

// An accepted connection is announced once its opening bytes have come.
void drv_Inet4::serveOpening(int sub, SubChannel& entry) {
    // A negative requestSize counts as 0, and with 0 the connection is announced at once, with
    // nothing read first.
    size_t wanted = handler_ != nullptr ? static_cast<size_t>(std::max(handler_->requestSize(), 0)) : 0;
    bool complete;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> guard(entry.io);
        generation = entry.generation;
        // Progress on the opening bytes restarts the stall clock; pullIn returns -1 on a closed or
        // lost socket, which counts as no progress.
        if (wanted != 0 && pullIn(entry) > 0) {
            entry.since = Clock::steadyMillis();  // a slow opening is no stalled one
        }
        // Complete once buffered input reaches the requested size: with requestSize 8, 5 buffered
        // bytes wait and 8 announce.
        complete = entry.input.size() >= wanted;
    }
    if (!complete) {
        // A connection lost before its opening came was never announced, so it is closed without
        // telling the handler.
        if (entry.lost.load()) {
            closeIfSame(sub, generation);
        }
        return;
    }
    if (announce(sub) && inputLoop_ != nullptr) {
        serveSub(sub, EPOLLIN);  // frames that came right behind the opening bytes
    }
}

bool drv_Inet4::announce(int sub) {
    SubChannel& entry = subs_[sub];
    // A nonzero answer refuses the connection: the slot is closed and the count lowered here,
    // since close_sub leaves it alone.
    if (handler_ != nullptr && handler_->incomingRequest(identifier_, sub) != 0) {
        close_sub(sub);
        --open_sub_count_;
        return false;
    }
    // The handler runs without this lock; the per-sub methods it may call take the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> guard(entry.io);
    entry.announced = true;
    return true;
}

void drv_Inet4::serveSub(int sub, uint32_t events) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return;  // closed since the loop saw it ready
    }
    uint32_t generation;
    bool opening;
    {
        std::lock_guard<std::mutex> guard(entry->io);
        generation = entry->generation;
        opening = entry->incoming && !entry->announced;
        // While input is held only hang-up and error events matter; plain readiness is ignored.
        if (entry->inputHeld) {
            if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
                return;
            }
            // Its peer has closed: what it sent is read to the end, held back or not.
            entry->inputHeld = false;
            // peerClosing makes hold_input refuse any further hold on this slot.
            entry->peerClosing = true;
            watchInput(*entry, true);
        }
    }
    // Until announced, readable data counts toward the opening bytes, not frames for the handler.
    if (opening) {
        serveOpening(sub, *entry);
        return;
    }
    // The handler is called without the lock; false means it took nothing, which pauses input here
    // until a later servicePass restores it.
    bool served = handler_ != nullptr && handler_->subReadable(identifier_, sub);
    {
        std::lock_guard<std::mutex> guard(entry->io);
        // A changed generation means the slot was closed, and maybe reused, during the handler
        // call.
        if (entry->generation != generation) {
            return;  // the handler closed it
        }
        if (!served && !entry->lost.load()) {
            watchInput(*entry, false);
            entry->inputPaused = true;
            entry->pausedAt = Clock::steadyMillis();
        }
    }
    if (entry->lost.load()) {
        reportLost(sub, generation);
    }
}

void drv_Inet4::reportLost(int sub, uint32_t generation) {
    // Nothing happens when the slot was freed or reopened since the generation was read; only an
    // announced sub-channel is reported to the handler before it closes.
    SubChannel& entry = subs_[sub];
    bool announced;
    {
        std::lock_guard<std::mutex> guard(entry.io);
        if (entry.generation != generation || entry.free.load()) {
            return;
        }
        announced = entry.announced;
    }
    if (announced && handler_ != nullptr) {
        handler_->subLost(identifier_, sub);
    }
    closeIfSame(sub, generation);
}

void drv_Inet4::closeIfSame(int sub, uint32_t generation) {
    {
        // The generation check guards against closing a connection that took the slot after a
        // callback was queued.
        std::lock_guard<std::mutex> guard(subs_[sub].io);
        if (subs_[sub].generation != generation) {
            return;
        }
    }
    close_sub(sub);
}

void drv_Inet4::serveOutput(int sub) {
    // A slot freed since the loop saw it writable is skipped.
    if (SubChannel* entry = usedSub(sub)) {
        OrvoLogDeferral printAfterUnlock;
        std::lock_guard<std::mutex> guard(entry->io);
        flushOutput(*entry);
    }
}

void drv_Inet4::serveBeacons() {
    // A handler that returns true has dealt with the beacons; without a handler nothing happens.
    if (handler_ == nullptr || handler_->beaconReadable(identifier_)) {
        return;
    }
    // Held back for now: looked at again on a later pass.
    pause(beaconsPause_, &drv_Inet4::watchBeacons);
}

void drv_Inet4::takeSub(int sub, SocketFd connection, bool incoming) {
    // The caller has already claimed the slot, so free stays false; every per-connection field is
    // reset here before input is watched.
    SubChannel& entry = subs_[sub];
    std::lock_guard<std::mutex> guard(entry.io);
    entry.socket = std::move(connection);
    entry.incoming = incoming;
    // An outgoing connection needs no opening bytes, so it counts as announced at once.
    entry.announced = !incoming;
    entry.lost.store(false);
    entry.pending = 0;
    entry.inputPaused = false;
    entry.inputHeld = false;
    entry.peerClosing = false;
    // since starts the stall clock used by servicePass.
    entry.since = Clock::steadyMillis();
    entry.input.clear();
    entry.output.clear();
    watchInput(entry, true);
    ++open_sub_count_;
}

int drv_Inet4::claimFreeSub() {
    if (state_ != kEnabled) {
        return -1;
    }
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        bool isFree = true;
        // The compare-and-swap lets only one thread claim a slot. -1 means the driver is not
        // enabled or every slot is taken.
        if (subs_[sub].free.compare_exchange_strong(isFree, false)) {
            return sub;
        }
    }
    return -1;
}

drv_Inet4::SubChannel* drv_Inet4::usedSub(int sub) {
    if (!isValidSub(sub) || subs_[sub].free.load()) {
        return nullptr;
    }
    return &subs_[sub];
}

int drv_Inet4::open_sub(const URI* remote, int& sub) {
    // Returns 0 with sub set on success, -1 without an address or a free slot, the resolver's
    // error code, -3 when no socket opens and -2 when connect fails.
    const Uri_Inet4* address = inet4Address(remote);
    if (address == nullptr) {
        return -1;
    }
    int error = 0;
    AddrInfoPtr resolved = resolveAddress(*address, 0, error);
    if (error != 0) {
        return error;
    }
    // The slot is claimed only after resolving, so a resolver failure never holds one; it is freed
    // again on each later failure.
    int index = claimFreeSub();
    if (index < 0) {
        return -1;
    }
    const addrinfo* first = resolved.get();
    SocketFd connection(
        ::socket(first->ai_family, first->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, first->ai_protocol));
    if (!connection.isOpen()) {
        subs_[index].free.store(true);
        return -3;
    }
    setChannelOptions(connection.get());
    // A connection still in progress counts as success; a later failure shows when the sub-channel
    // is read or written.
    if (startConnect(connection.get(), first->ai_addr, first->ai_addrlen) != 0) {
        logError("connect: %s\n", std::strerror(errno));
        subs_[index].free.store(true);
        return -2;
    }
    takeSub(index, std::move(connection), false);
    sub = index;
    return 0;
}

int drv_Inet4::close_sub(int sub) {
    if (!isValidSub(sub)) {
        return -1;
    }
    SubChannel& entry = subs_[sub];
    // The generation is raised and free is set last, after every field is reset, so a thread that
    // claims the slot finds it clean and callbacks holding the old generation leave it alone.
    std::lock_guard<std::mutex> guard(entry.io);
    watchInput(entry, false);
    watchOutput(entry, false);
    entry.socket.reset();
    entry.input.clear();
    entry.output.clear();
    entry.incoming = false;
    entry.announced = false;
    entry.lost.store(false);
    entry.pending = 0;
    entry.inputPaused = false;
    entry.inputHeld = false;
    entry.peerClosing = false;
    ++entry.generation;
    entry.free.store(true);
    return 0;
}

long drv_Inet4::pullIn(SubChannel& entry, int fills) {
    // Returns -1 on a closed or lost socket, 0 while input is held or nothing is ready, otherwise
    // the number of bytes buffered. If 100 bytes come and then the end, it returns 100 and sets
    // lost; the next call returns -1.
    if (!entry.socket.isOpen() || entry.lost.load()) {
        return -1;
    }
    if (entry.inputHeld) {
        return 0;
    }
    long total = 0;
    for (int fill = 0; fill < fills; ++fill) {
        long got = entry.input.fillFrom(entry.socket.get());
        if (got < 0) {
            entry.lost.store(true);  // what came before the end stays readable
            break;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total != 0 || !entry.lost.load() ? total : -1;
}

int drv_Inet4::receive(int sub) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    // At most one fill of the buffer per call.
    return static_cast<int>(pullIn(*entry, 1));
}

bool drv_Inet4::check_sub_closed_connection(int sub) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        // A free slot counts as closed.
        return true;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    pullIn(*entry);
    return entry->lost.load();
}

bool drv_Inet4::is_sub_lost(int sub) {
    SubChannel* entry = usedSub(sub);
    return entry == nullptr || entry->lost.load();
}

bool drv_Inet4::hold_input(int sub, bool hold) {
    // A hold is refused once the peer is closing or the link is lost; a release is always
    // accepted. Any pause is cleared because the watch is set up again.
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    if (hold && (entry->peerClosing || entry->lost.load())) {
        return false;
    }
    if (entry->inputHeld != hold) {
        entry->inputHeld = hold;
        entry->inputPaused = false;
        watchInput(*entry, true);
    }
    return true;
}

int drv_Inet4::read(int sub, unsigned char* buffer, int max) { return readBuffered(sub, buffer, max, false); }

int drv_Inet4::read_direct(int sub, unsigned char* buffer, int max) { return readBuffered(sub, buffer, max, true); }

int drv_Inet4::readBuffered(int sub, unsigned char* buffer, int max, bool leavePlace) {
    SubChannel* entry = usedSub(sub);
    // max 0 returns 0 before the buffer is checked; -1 comes only when nothing is buffered and the
    // link is lost, so bytes received before the end are read first.
    if (entry == nullptr || max == 0) {
        return 0;
    }
    if (buffer == nullptr || max < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    int got = entry->input.read(buffer, max, leavePlace);
    return got == 0 && entry->lost.load() ? -1 : got;
}

int drv_Inet4::flush(int sub, int count) {
    // A free slot discards nothing and reports 0.
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    return entry->input.discard(count);
}

int drv_Inet4::rx_data_ready(int sub) {
    // -1 for an index out of range, 0 for a free slot; otherwise the socket is read first and the
    // buffered count is returned and stored in pending.
    if (!isValidSub(sub)) {
        return -1;
    }
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    pullIn(*entry);
    entry->pending = static_cast<uint32_t>(entry->input.size());
    return static_cast<int>(entry->pending);
}

int drv_Inet4::rx_buffered(int sub) {
    // Unlike rx_data_ready, the socket is not read.
    if (!isValidSub(sub)) {
        return -1;
    }
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    return static_cast<int>(entry->input.size());
}

void drv_Inet4::cancel_read(int sub) {
    if (SubChannel* entry = usedSub(sub)) {
        std::lock_guard<std::mutex> guard(entry->io);
        entry->input.cancelRead();
    }
}

bool drv_Inet4::queue_frame(int sub, const OutgoingPiece* pieces, int count, std::unique_ptr<OutgoingFrame>& keeper) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return false;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += pieces[i].size;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    // An empty queue accepts a frame of any size; behind queued bytes a frame is refused once it
    // would take the total past kMaxQueued.
    if (entry->lost.load() || (!entry->output.empty() && entry->output.size() + total > kMaxQueued)) {
        return false;
    }
    // The stall clock starts when the queue stops being empty, so a steady stream that keeps
    // making progress never stalls.
    if (entry->output.empty()) {
        entry->since = Clock::steadyMillis();
    }
    entry->output.append(pieces, count, std::move(keeper));
    return true;
}

long drv_Inet4::flushOutput(SubChannel& entry) {
    if (!entry.socket.isOpen() || entry.lost.load()) {
        return -1;
    }
    // Measured before writing, to tell afterwards whether a backed-up queue was drained by this
    // call.
    bool backedUp = entry.output.size() >= kBackedUp;
    while (!entry.output.empty()) {
        long sent = entry.output.writeTo(entry.socket.get());
        if (sent < 0) {
            printSendError(errno);
            entry.lost.store(true);
            watchOutput(entry, false);
            return -1;
        }
        // 0 means the kernel takes nothing more now; the output watch then finishes the rest.
        if (sent == 0) {
            break;
        }
        // Every write that makes progress restarts the stall clock.
        entry.since = Clock::steadyMillis();
    }
    // Output is watched only while bytes remain.
    watchOutput(entry, !entry.output.empty());
    if (backedUp && entry.output.empty() && outputLoop_ != nullptr) {
        // Drained by another thread than the output loop's, whose owner may be holding frames
        // back until it has.
        outputLoop_->wake();
    }
    // Returns the bytes still queued, or -1 once the link is lost.
    return static_cast<long>(entry.output.size());
}

long drv_Inet4::send_queued(int sub) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return -1;
    }
    OrvoLogDeferral printAfterUnlock;
    std::lock_guard<std::mutex> guard(entry->io);
    return flushOutput(*entry);
}

size_t drv_Inet4::queued_bytes(int sub) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(entry->io);
    return entry->output.size();
}

std::vector<std::unique_ptr<OutgoingFrame>> drv_Inet4::take_unsent(int sub) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return {};
    }
    std::lock_guard<std::mutex> guard(entry->io);
    return entry->output.takeUnsent();
}

int drv_Inet4::write(int sub, const unsigned char* data, int length) {
    SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return -1;
    }
    // Bad input is logged with EINVAL; a lost link is logged with EPIPE.
    if (data == nullptr || length <= 0) {
        printSendError(EINVAL);
        return -1;
    }
    OrvoLogDeferral printAfterUnlock;
    std::lock_guard<std::mutex> guard(entry->io);
    if (entry->lost.load()) {
        printSendError(EPIPE);
        return -1;
    }
    OutgoingPiece piece{data, static_cast<uint32_t>(length), false};
    entry->output.append(&piece, 1, nullptr);
    // The whole length is reported once the bytes are queued, even when part of them is still
    // waiting to be sent.
    return flushOutput(*entry) < 0 ? -1 : length;
}

int drv_Inet4::check_discovery_beacon(char* buffer) {
    int fd = beacon_receive_.get();
    if (buffer == nullptr || fd < 0) {
        return -1;
    }
    // MSG_TRUNC reports a longer datagram's real size, so it is not taken for a beacon.
    ssize_t got = ::recvfrom(fd, buffer, kBeaconSize, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    // Only a datagram of exactly kBeaconSize bytes returns 0; shorter and longer ones return -1.
    return got == kBeaconSize ? 0 : -1;
}

int drv_Inet4::send_discovery_beacon(const char* buffer, unsigned length) {
    int fd = beacon_send_.get();
    if (buffer == nullptr || fd < 0) {
        return -1;
    }
    // Always a full beacon, zero-filled behind the caller's bytes; nothing is read past them.
    std::array<char, kBeaconSize> beacon{};
    std::memcpy(beacon.data(), buffer, std::min<size_t>(length, beacon.size()));
    // Sent to the subnet broadcast address worked out in init, on the shared discovery port.
    sockaddr_in to = inet4SocketAddress(broadcast_address_, kDiscoveryPort);
    retryOnEintr([&] {
        return ::sendto(fd, beacon.data(), beacon.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                        sizeof(to));
    });
    // Returns 0 whenever a send socket exists; the outcome of sendto does not change the result.
    return 0;
}
