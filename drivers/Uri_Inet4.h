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

private:
    std::string host_;
    int port_ = 0;
    std::string service_;
    bool valid_ = false;
};
