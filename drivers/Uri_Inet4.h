// Uri_Inet4: the parsed form of an IPv4 link address "host:port"; the service text is kept
// for name resolution and the port is its decimal value.
#pragma once

#include <string>

#include "drivers/URI.h"

class Uri_Inet4 : public IFUri {
public:
    // The text is read up to its terminator, within the first 256 characters.
    explicit Uri_Inet4(const char* text);

    const std::string& getHost() const { return host_; }
    int getPort() const { return port_; }
    const std::string& getService() const { return service_; }
    bool isValid() const { return valid_; }
    // Whether the address can name a socket: the host is a dotted IPv4 address (0.0.0.0 for
    // every local address) or a well-formed host name, and the service is a port number up to
    // 65535 (0: one the system picks, for a node that listens nowhere known) or a service
    // name. A valid text can still be unusable ("h:99999", "h:12b").
    bool isUsable() const;
    // The service text as the system's resolver must read it: a port number is never taken
    // for a name nor wrapped into 16 bits.
    bool isNumericService() const;

private:
    std::string host_;
    int port_ = 0;
    std::string service_;
    bool valid_ = false;
};
