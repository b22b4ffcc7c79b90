// The two sources of figures: the facade of the tool's node, and an HTTP client of a node's
// metrics endpoint (Debian's cpp-httplib).
#include "StateSource.h"

#include <httplib.h>

#include "ExitCodes.h"
#include "api/MonitoringText.h"
#include "api/OrvoAPI.h"
#include "runtime/HttpServerThread.h"

namespace orvo {
namespace cli {

namespace {

// A node's endpoint answers at once or not at all: seconds before a read is given up.
constexpr time_t kEndpointTimeout = 2;

class OwnNode : public StateSource {
public:
    explicit OwnNode(OrvoAPI& api) : api_(api) {}

    std::optional<Record> read() override {
        return Record::parse(statisticsJson(api_.getPeerStatistics(), api_.getDeliveryStatistics()));
    }

    std::string name() const override { return "this node"; }

private:
    OrvoAPI& api_;
};

class Endpoint : public StateSource {
public:
    Endpoint(const std::string& host, int port, std::string address)
        : client_(host, port), address_(std::move(address)) {
        client_.set_connection_timeout(kEndpointTimeout);
        client_.set_read_timeout(kEndpointTimeout);
    }

    std::optional<Record> read() override {
        httplib::Result result = client_.Get("/state.json");
        if (!result || result->status != 200) {
            return std::nullopt;
        }
        Record state = Record::parse(result->body, nullptr, false);
        if (state.is_discarded() || !state.contains("node") || !state.contains("peers")) {
            return std::nullopt;
        }
        return state;
    }

    std::string name() const override { return "the endpoint at " + address_; }

private:
    httplib::Client client_;
    std::string address_;
};

}  // namespace

std::unique_ptr<StateSource> ownNodeSource(OrvoAPI& api) { return std::make_unique<OwnNode>(api); }

std::unique_ptr<StateSource> endpointSource(const std::string& address) {
    std::string host;
    int port = 0;
    if (!splitListenAddress(address, host, port) || port == 0) {
        throw ToolError(kExitUsage, "not HOST:PORT: " + address);
    }
    return std::make_unique<Endpoint>(host, port, address);
}

}  // namespace cli
}  // namespace orvo
