// The metrics endpoint: an HTTP server of Debian's cpp-httplib on a thread of its own.
#include "api/MetricsEndpoint.h"

#include <httplib.h>

#include "api/MonitoringText.h"
#include "api/OrvoAPI.h"
#include "runtime/HttpServerThread.h"

struct MetricsEndpoint::Server {
    httplib::Server http;
    HttpServerThread thread{http};  // declared last: stops before the server goes
};

MetricsEndpoint::MetricsEndpoint(OrvoAPI& api) : api_(api) {}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

orvo_error_t MetricsEndpoint::start(const std::string& address) {
    // The whole start runs under the lock, so two concurrent starts cannot both pass the check
    // below.
    std::lock_guard<std::mutex> guard(lock_);
    if (server_) {
        return ERROR_THREADS_ALREADY_STARTED;
    }
    std::string host;
    int port = 0;
    if (!splitListenAddress(address, host, port)) {
        return ERROR_CANNOT_INITIALIZE;
    }
    auto server = std::make_unique<Server>();
    OrvoAPI& api = api_;
    // The handlers capture the facade by reference and ask it for fresh figures on every request.
    server->http.Get("/metrics", [&api](const httplib::Request&, httplib::Response& response) {
        response.set_content(prometheusText(api.getPeerStatistics(), api.getDeliveryStatistics()),
                             "text/plain; version=0.0.4; charset=utf-8");
    });
    server->http.Get("/state.json", [&api](const httplib::Request&, httplib::Response& response) {
        response.set_content(statisticsJson(api.getPeerStatistics(), api.getDeliveryStatistics()),
                             "application/json");
    });
    // server_ is set only once the thread started, so on failure the half-built server is
    // destroyed and a later start may try again.
    if (!server->thread.start(host, port)) {
        return ERROR_CANNOT_INITIALIZE;
    }
    server_ = std::move(server);
    return ERROR_NONE;
}

int MetricsEndpoint::port() const {
    std::lock_guard<std::mutex> guard(lock_);
    return server_ ? server_->thread.port() : 0;
}

void MetricsEndpoint::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    // Destroying the Server stops its thread first; holding the lock makes a concurrent start or
    // port wait until it is gone.
    server_.reset();
}
