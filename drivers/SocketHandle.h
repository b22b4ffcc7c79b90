// Owning handles for the socket resources of the link drivers: a descriptor that is closed
// with its owner, and a resolved address list that is freed with its owner.
#pragma once

#include <netdb.h>
#include <unistd.h>

#include <memory>

class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd() { reset(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Closes the held descriptor (descriptor 0 included) and takes the new one.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;
