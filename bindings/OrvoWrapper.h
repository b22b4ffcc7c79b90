// OrvoWrapper: the node object that scripts drive. It owns one facade and adds node setup
// from a JSON file, the combined version text and pulls whose objects move to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/MetricsEndpoint.h"
#include "api/OrvoAPI.h"
#include "api/SetupFile.h"
#include "messages/DDO.h"

namespace orvo {
namespace api {

// The methods leave the interpreter alone, so the bindings can release the interpreter lock
// around any of them; only the handler reference needs it (see keepHandler). Destruction
// releases it itself while the node stops.
class OrvoWrapper {
public:
    using DriverEntry = SetupDriver;

    struct Pulled {
        orvo_error_t code;
        std::unique_ptr<DDO> ddo;  // null when nothing was delivered
    };

    struct PulledPayload {
        orvo_error_t code;
        std::optional<unsigned short> typeset;  // empty when nothing was delivered
        std::vector<unsigned char> payload;
    };

    explicit OrvoWrapper(IOrvoApiEvent* eventHandler);
    ~OrvoWrapper();
    OrvoWrapper(const OrvoWrapper&) = delete;
    OrvoWrapper& operator=(const OrvoWrapper&) = delete;

    OrvoAPI& facade() { return *api_; }

    orvo_error_t setupNode(unsigned long long sid, unsigned long long din, link_t link, const std::string& uri);
    // Throws a runtime error with the JSON library's type-error text for a driver entry of
    // the wrong type, leaving the drivers read before it.
    orvo_error_t setupNode(const std::string& setupFilePath);
    const std::vector<DriverEntry>& drivers() const { return drivers_; }

    std::string getInfos();
    orvo_error_t status(unsigned long long din);
    orvo_error_t fetch(unsigned long long din, unsigned short opts);
    // The status record the node (a short DIN completed) last reported; empty when unknown.
    std::optional<node_info_t> nodeStatus(unsigned long long din);
    Pulled pull(unsigned long long din);
    PulledPayload pullPayload(unsigned long long din);
    std::vector<unsigned short> listTypesets();

    // Plain state of the local node that the facade reads or writes without the engine
    // lock; the wrapper takes it so script calls never race the engine threads.
    void setAcceptRequestsLevel(accept_request_policy_t level);
    void setDiscoveryState(discovery_state_t state);
    orvo_error_t setDDOPolicy(ddo_policy_t policy);
    orvo_error_t setOptions(option_t option, unsigned value);
    orvo_error_t addNodeFeatures(feature_t feature);
    std::vector<unsigned long long> getNodeFeatures();
    unsigned long long getSyncedTimestamp();
    orvo_error_t discovery(link_t link);
    orvo_error_t discovery(unsigned long long sid);

    // Installs the node's delivery-failure handler; the wrapper that installed it last takes it
    // out again when it goes.
    void setDeliveryFailureHandler(delivery_failure_handler_t handler);

    // Installs the handler as the node's event dispatcher.
    void setEventHandler(IOrvoApiEvent* handler);
    // The script object behind the handler set last; held so it lives as long as the
    // wrapper. Called with the interpreter lock held.
    void keepHandler(pybind11::object handler) { handlerRef_ = std::move(handler); }

private:
    std::unique_ptr<OrvoAPI> api_;
    IOrvoApiEvent* eventHandler_;
    char info_[256] = {};
    std::vector<DriverEntry> drivers_;
    pybind11::object handlerRef_;

public:
    // The node's metrics endpoint, made on first use; it goes before the facade it reads.
    MetricsEndpoint& metricsEndpoint();

private:
    std::unique_ptr<MetricsEndpoint> metrics_;
};

}  // namespace api
}  // namespace orvo
