#include "drivers/drv_Inet4.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/IDriverEvent.h"
#include "drivers/URI.h"
#include "drivers/Uri_Inet4.h"

namespace {

constexpr long kAcceptWaitNanos = 3000;          // 3 µs
constexpr long kBeaconWaitNanos = 100000000;     // 100 ms
constexpr size_t kFlushChunk = 10240;
constexpr uint32_t kSubnetMask = 0xFFFFFF00u;    // beacons stay on the host's /24

// Repeats a system call that a signal interrupted before it did anything.
template <class Call>
auto retryOnEintr(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

void setIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof(value));
}

// poll rather than select: descriptors above FD_SETSIZE are fine. An interrupted wait
// counts as nothing ready; the caller polls again on its next pass.
bool waitReadable(int fd, long nanoseconds) {
    pollfd entry{fd, POLLIN, 0};
    timespec wait{0, nanoseconds};
    return ::ppoll(&entry, 1, &wait, nullptr) > 0;
}

bool bytesWaiting(int fd, int& count) {
    return ::ioctl(fd, FIONREAD, &count) == 0;
}

// A connect interrupted by a signal goes on in the kernel: wait for it and take its outcome.
// 0 on success, -1 with errno set otherwise.
int connectWaiting(int fd, const sockaddr* address, socklen_t length) {
    if (::connect(fd, address, length) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return -1;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (retryOnEintr([&] { return ::poll(&entry, 1, -1); }) < 0) {
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return -1;
    }
    errno = error;
    return error == 0 ? 0 : -1;
}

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
    SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.isOpen()) {
        return fd;
    }
    setIntOption(fd.get(), SOL_SOCKET, SO_BROADCAST, 1);
    setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (sharePort) {
        setIntOption(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
    }
    if (!bindInet4(fd.get(), host, port)) {
        fd.reset();
    }
    return fd;
}

AddrInfoPtr resolveTcp(const char* host, const char* service, int flags, int& error) {
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    error = ::getaddrinfo(host, service, &hints, &list);
    return AddrInfoPtr(error == 0 ? list : nullptr);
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
    return uri == nullptr ? nullptr : dynamic_cast<const Uri_Inet4*>(uri->getParsed());
}

}  // namespace

drv_Inet4::drv_Inet4(IDriverEvent* handler, int identifier)
    : identifier_(identifier), handler_(handler) {}

int drv_Inet4::init(URI* uri) {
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
    openBeaconSockets(*address);
    if (!openListeningSocket(*address)) {
        releaseSockets();
        return 0;
    }
    state_ = kInitialised;
    return 1;
}

void drv_Inet4::releaseSockets() {
    beacon_send_.reset();
    beacon_receive_.reset();
    listening_.reset();
    listening_address_.reset();
    broadcast_address_ = 0;
}

void drv_Inet4::openBeaconSockets(const Uri_Inet4& address) {
    in_addr host{};
    if (::inet_pton(AF_INET, address.getHost().c_str(), &host) == 1) {
        broadcast_address_ = host.s_addr | ~htonl(kSubnetMask);
        beacon_send_ = openBeaconSocket(host.s_addr, 0, false);
    }
    beacon_receive_ = openBeaconSocket(htonl(INADDR_ANY), kDiscoveryPort, true);
}

bool drv_Inet4::openListeningSocket(const Uri_Inet4& address) {
    int error = 0;
    listening_address_ = resolveTcp(nullptr, address.getService().c_str(), AI_PASSIVE, error);
    const addrinfo* first = listening_address_.get();
    if (first == nullptr) {
        return false;
    }
    // Non-blocking, so that run never waits in accept for a connection that has gone.
    listening_.reset(::socket(first->ai_family, first->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              first->ai_protocol));
    return listening_.isOpen();
}

int drv_Inet4::enable() {
    if (state_ != kInitialised) {
        return 0;
    }
    closeAllSubs();
    open_sub_count_ = 0;
    int fd = listening_.get();
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    const addrinfo* address = listening_address_.get();
    if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, kMaxSubs) != 0) {
        return 0;
    }
    state_ = kEnabled;
    return 1;
}

int drv_Inet4::disable() {
    if (state_ != kEnabled) {
        return state_;
    }
    closeAllSubs();
    listening_.reset();
    state_ = kDisabled;
    return state_;
}

void drv_Inet4::closeAllSubs() {
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        close_sub(sub);
    }
}

int drv_Inet4::run() {
    if (state_ != kEnabled) {
        return 0;
    }
    if (waitReadable(listening_.get(), kAcceptWaitNanos)) {
        acceptPending();
    }
    dropClosedSubs();
    return 0;
}

void drv_Inet4::acceptPending() {
    SocketFd connection(retryOnEintr(
        [&] { return ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    int sub = getFreeSubIndex();
    if (!connection.isOpen() || sub < 0) {
        return;  // with no slot the connection is closed here, unannounced
    }
    takeSub(sub, std::move(connection), true);
    if (handler_ != nullptr && handler_->incomingRequest(identifier_, sub) != 0) {
        close_sub(sub);
        --open_sub_count_;
    }
}

void drv_Inet4::dropClosedSubs() {
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        if (!subs_[sub].free && check_sub_closed_connection(sub)) {
            close_sub(sub);
        }
    }
}

void drv_Inet4::takeSub(int sub, SocketFd connection, bool incoming) {
    SubChannel& entry = subs_[sub];
    entry.socket = std::move(connection);
    entry.free = false;
    entry.incoming = incoming;
    entry.pending = 0;
    ++open_sub_count_;
}

int drv_Inet4::getFreeSubIndex() const {
    if (state_ != kEnabled) {
        return -1;
    }
    for (int sub = 0; sub < kMaxSubs; ++sub) {
        if (subs_[sub].free) {
            return sub;
        }
    }
    return -1;
}

const drv_Inet4::SubChannel* drv_Inet4::usedSub(int sub) const {
    if (!isValidSub(sub) || subs_[sub].free) {
        return nullptr;
    }
    return &subs_[sub];
}

int drv_Inet4::open_sub(const URI* remote, int& sub) {
    const Uri_Inet4* address = inet4Address(remote);
    if (address == nullptr) {
        return -1;
    }
    int error = 0;
    AddrInfoPtr resolved =
        resolveTcp(address->getHost().c_str(), address->getService().c_str(), 0, error);
    if (error != 0) {
        return error;
    }
    int index = getFreeSubIndex();
    if (index < 0) {
        return -1;
    }
    const addrinfo* first = resolved.get();
    SocketFd connection(
        ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol));
    if (!connection.isOpen()) {
        return -3;
    }
    setChannelOptions(connection.get());
    if (connectWaiting(connection.get(), first->ai_addr, first->ai_addrlen) != 0) {
        std::perror("connect");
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
    entry.socket.reset();
    entry.free = true;
    entry.incoming = false;
    entry.pending = 0;
    return 0;
}

bool drv_Inet4::check_sub_closed_connection(int sub) {
    const SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return true;
    }
    char byte = 0;
    ssize_t got = ::recv(entry->socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) {
        return got == 0;
    }
    return errno == EPIPE || errno == ETIMEDOUT || errno == ECONNRESET;
}

int drv_Inet4::read(int sub, unsigned char* buffer, int max) {
    const SubChannel* entry = usedSub(sub);
    if (entry == nullptr || max == 0) {
        return 0;
    }
    if (buffer == nullptr || max < 0) {
        return -1;
    }
    int fd = entry->socket.get();
    int waiting = 0;
    if (!bytesWaiting(fd, waiting)) {
        return -1;
    }
    if (waiting <= 0) {
        return 0;
    }
    size_t wanted = static_cast<size_t>(std::min(waiting, max));
    ssize_t got = retryOnEintr([&] { return ::recv(fd, buffer, wanted, MSG_DONTWAIT); });
    return got < 1 ? -1 : static_cast<int>(got);
}

int drv_Inet4::write(int sub, const unsigned char* data, int length) {
    const SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return -1;
    }
    ssize_t sent = -1;
    if (data == nullptr || length <= 0) {
        errno = EINVAL;
    } else {
        sent = retryOnEintr([&] {
            return ::send(entry->socket.get(), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        });
    }
    if (sent > 0) {
        return static_cast<int>(sent);
    }
    std::printf("Error sending data: %s\n", std::strerror(errno));
    return -1;
}

int drv_Inet4::flush(int sub, int count) {
    const SubChannel* entry = usedSub(sub);
    if (entry == nullptr) {
        return 0;
    }
    unsigned char scratch[kFlushChunk];
    int remaining = count;
    while (remaining > 0) {
        size_t chunk = std::min(static_cast<size_t>(remaining), kFlushChunk);
        ssize_t got = retryOnEintr([&] { return ::recv(entry->socket.get(), scratch, chunk, 0); });
        if (got <= 0) {
            return got == 0 ? 1 : 0;
        }
        remaining -= static_cast<int>(got);
    }
    return 1;
}

int drv_Inet4::rx_data_ready(int sub) {
    if (!isValidSub(sub)) {
        return -1;
    }
    SubChannel& entry = subs_[sub];
    entry.pending = 0;
    int waiting = 0;
    if (!bytesWaiting(entry.socket.get(), waiting) || waiting < 0) {
        return 0;
    }
    entry.pending = static_cast<uint32_t>(waiting);
    return waiting;
}

int drv_Inet4::check_discovery_beacon(char* buffer) {
    int fd = beacon_receive_.get();
    if (buffer == nullptr || fd < 0 || !waitReadable(fd, kBeaconWaitNanos)) {
        return -1;
    }
    // MSG_TRUNC reports a longer datagram's real size, so it is not taken for a beacon.
    ssize_t got = ::recvfrom(fd, buffer, kBeaconSize, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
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
    sockaddr_in to = inet4SocketAddress(broadcast_address_, kDiscoveryPort);
    retryOnEintr([&] {
        return ::sendto(fd, beacon.data(), beacon.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof(to));
    });
    return 0;
}
