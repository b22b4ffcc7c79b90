// HttpServerThread: runs an HTTP server of Debian's cpp-httplib on a thread of its own, from
// binding its port to a stop that always ends the thread (the library's stop only takes
// effect once the server listens).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class HttpServerThread {
public:
    // The server (with its routes set) must outlive this object.
    explicit HttpServerThread(httplib::Server& server) : server_(server) {}
    ~HttpServerThread() { stop(); }
    HttpServerThread(const HttpServerThread&) = delete;
    HttpServerThread& operator=(const HttpServerThread&) = delete;

    // Binds host:port (0: any free port) and serves: false when it cannot listen there.
    bool start(const std::string& host, int port);
    // The port it listens on; 0 while it does not.
    int port() const { return port_; }
    bool running() const { return thread_.joinable(); }
    // Closes the port and waits for the thread; nothing when not serving.
    void stop();

private:
    httplib::Server& server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int port_ = 0;
};

// "HOST:PORT", "PORT" or ":PORT" split into host (127.0.0.1 when not given) and port; false
// for a port that is not a number up to 65535.
bool splitListenAddress(const std::string& address, std::string& host, int& port);
