// MetricsEndpoint: serves the node's figures over HTTP from any application: /metrics in the
// Prometheus text format and /state.json as JSON (api/MonitoringText.h). Read-only; it only
// reads the node through the facade it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/orvo_types.h"

class OrvoAPI;

class MetricsEndpoint {
public:
    // The facade must outlive the endpoint.
    explicit MetricsEndpoint(OrvoAPI& api);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on "HOST:PORT", or on loopback for "PORT" or ":PORT" (port 0: any free one) and
    // serves from a thread of its own. ERROR_CANNOT_INITIALIZE for an address it cannot listen
    // on, ERROR_THREADS_ALREADY_STARTED while it serves already.
    orvo_error_t start(const std::string& address);
    // The port it listens on; 0 while it does not.
    int port() const;
    // Closes the port and waits for the serving thread; nothing when not serving.
    void stop();

private:
    struct Server;
    OrvoAPI& api_;
    // start, stop and port may be called from several threads.
    mutable std::mutex lock_;
    std::unique_ptr<Server> server_;
};
