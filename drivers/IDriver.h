// IDriver: a link driver. It multiplexes byte-stream connections (sub-channels, addressed by
// a small index) and offers a connectionless channel for discovery beacons. The engine, the
// frame protocol and the driver table program against this interface only.
#pragma once

#include "api/orvo_types.h"

class URI;

class IDriver {
public:
    virtual ~IDriver() = default;

    virtual int init(URI* uri) = 0;  // non-zero on success
    virtual int enable() = 0;        // non-zero on success
    virtual int disable() = 0;
    virtual int run() = 0;  // one non-blocking service pass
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
    virtual bool check_sub_closed_connection(int sub) = 0;
    // Never waits: at most max bytes of what is already there; 0 when nothing, -1 on error.
    virtual int read(int sub, unsigned char* buffer, int max) = 0;
    virtual int write(int sub, const unsigned char* data, int length) = 0;
    // Reads and discards count incoming bytes; 1 when done, 0 on error.
    virtual int flush(int sub, int count) = 0;
    virtual int rx_data_ready(int sub) = 0;
    // 0 when a complete beacon (255 bytes) arrived in buffer, -1 otherwise.
    virtual int check_discovery_beacon(char* buffer) = 0;
    virtual int send_discovery_beacon(const char* buffer, unsigned length) = 0;

    URI* getURI() const { return uri_; }

protected:
    URI* uri_ = nullptr;  // the driver's own address, given to init; not owned
};
