// The dashboard's web server: the page and its assets (embedded in the tool), and a stream of
// server-sent events that pushes each reading of the node's figures to every open page.
// Read-only: it serves GET requests alone.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DashboardHistory.h"
#include "StateSource.h"

namespace httplib {
class Server;
}
class HttpServerThread;

namespace orvo {
namespace cli {

class DashboardServer {
public:
    // Reads the source every intervalMs; it must outlive the server.
    DashboardServer(StateSource& source, unsigned intervalMs);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Listens on "HOST:PORT" (loopback for "PORT"); the port, or a setup error (exit 3).
    int start(const std::string& address);
    void stop();

private:
    void routes();
    void readLoop();
    // Waits (bounded) for a reading newer than `seen`: its text as an event, or a keep-alive
    // comment; nothing once the server stops.
    std::optional<std::string> nextEvent(uint64_t& seen);
    std::string historyEvent();

    StateSource& source_;
    unsigned intervalMs_;
    std::mutex lock_;
    std::condition_variable changed_;
    DashboardHistory history_;
    std::string lastUpdate_;  // the last reading's event
    uint64_t readings_ = 0;
    bool stopping_ = false;
    std::thread reader_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<HttpServerThread> serving_;
};

}  // namespace cli
}  // namespace orvo
