#include "bindings/OrvoWrapper.h"

#include <atomic>
#include <stdexcept>

#include "agent/Agent.h"
#include "api/SetupFile.h"
#include "bindings/info_text.h"
#include "nodes/OrvoNode.h"

namespace orvo {
namespace api {

namespace {

constexpr const char* kHardwareVersion = "DURIRA_V22";

Agent& agent() { return *Agent::instance(); }

// The wrapper whose delivery-failure handler the node holds.
std::atomic<OrvoWrapper*> deliveryFailureOwner{nullptr};

}  // namespace

OrvoWrapper::OrvoWrapper(IOrvoApiEvent* eventHandler) : eventHandler_(eventHandler) {
    // The dispatcher is read by the engine threads under this lock.
    Core::EngineGuard guard(agent().engineLock());
    api_ = std::make_unique<OrvoAPI>(eventHandler, kHardwareVersion);
}

OrvoWrapper::~OrvoWrapper() {
    {
        // Stopping joins the engine threads, which may be waiting for the interpreter to
        // deliver an event.
        pybind11::gil_scoped_release release;
        metrics_.reset();  // it reads the node through the facade
        api_.reset();
        // The handler may go with this wrapper; a node driven later must not call it. Taking
        // it out waits for a call of it still under way on another thread.
        if (eventHandler_ != nullptr && agent().getEventHandler() == eventHandler_) {
            agent().setEventDispatcher(nullptr);
        }
        // Losses of the node stopped above are reported; a later node's are not this one's.
        OrvoWrapper* self = this;
        if (deliveryFailureOwner.compare_exchange_strong(self, nullptr)) {
            agent().setDeliveryFailureHandler(nullptr);
        }
    }
}

MetricsEndpoint& OrvoWrapper::metricsEndpoint() {
    if (!metrics_) {
        metrics_ = std::make_unique<MetricsEndpoint>(*api_);
    }
    return *metrics_;
}

void OrvoWrapper::setDeliveryFailureHandler(delivery_failure_handler_t handler) {
    deliveryFailureOwner.store(handler ? this : nullptr);
    agent().setDeliveryFailureHandler(std::move(handler));
}

orvo_error_t OrvoWrapper::setupNode(unsigned long long sid, unsigned long long din, link_t link,
                                    const std::string& uri) {
    orvo_error_t code = api_->doInit(sid, din);
    if (code != ERROR_NONE) {
        return code;
    }
    return api_->enableDriver(link, uri.c_str());
}

orvo_error_t OrvoWrapper::setupNode(const std::string& setupFilePath) {
    SetupFile setup = readSetupFile(setupFilePath);
    if (setup.code != ERROR_NONE) {
        return setup.code;
    }
    drivers_ = setup.drivers;
    if (!setup.entryError.empty()) {
        throw std::runtime_error(setup.entryError);
    }
    return applySetupFile(*api_, setup);
}

std::string OrvoWrapper::getInfos() {
    return bindings::formatInfos(info_, api_->getVersion(), api_->getBuildInfo());
}

orvo_error_t OrvoWrapper::status(unsigned long long din) {
    return agent().getNode(din) != nullptr ? ERROR_NONE : ERROR_DIN_UNKNOWN;
}

orvo_error_t OrvoWrapper::fetch(unsigned long long din, unsigned short opts) {
    api_->fetch(din, opts);
    return status(din);
}

std::optional<node_info_t> OrvoWrapper::nodeStatus(unsigned long long din) {
    Core::EngineGuard guard(agent().engineLock());
    OrvoNode* node = agent().getNode(compleate_din(din));
    if (node == nullptr) {
        return std::nullopt;
    }
    return node->getStatus();
}

OrvoWrapper::Pulled OrvoWrapper::pull(unsigned long long din) {
    DDO* out = nullptr;
    orvo_error_t code = api_->pull(din, &out);
    std::unique_ptr<DDO> owned(out);
    if (code != ERROR_NONE) {
        owned.reset();
    }
    return {code, std::move(owned)};
}

OrvoWrapper::PulledPayload OrvoWrapper::pullPayload(unsigned long long din) {
    Pulled pulled = pull(din);
    if (pulled.ddo == nullptr) {
        return {pulled.code, std::nullopt, {}};
    }
    std::vector<unsigned char> bytes(pulled.ddo->getPayloadSize());
    if (!bytes.empty()) {
        pulled.ddo->getPayloadAsBinary(bytes.data(), 0, pulled.ddo->getPayloadSize());
    }
    return {pulled.code, pulled.ddo->getTypeset(), std::move(bytes)};
}

std::vector<unsigned short> OrvoWrapper::listTypesets() {
    Core::EngineGuard guard(agent().engineLock());
    const Vector<unsigned short>* typesets = api_->listTypesets();
    return std::vector<unsigned short>(typesets->begin(), typesets->end());
}

void OrvoWrapper::setAcceptRequestsLevel(accept_request_policy_t level) {
    api_->setAcceptRequestsLevel(level);
}

void OrvoWrapper::setDiscoveryState(discovery_state_t state) {
    api_->setDiscoveryState(state);
}

orvo_error_t OrvoWrapper::setDDOPolicy(ddo_policy_t policy) {
    api_->setDDOPolicy(policy);
    return ERROR_NONE;
}

orvo_error_t OrvoWrapper::setOptions(option_t option, unsigned value) {
    return api_->setOptions(option, value);
}

orvo_error_t OrvoWrapper::addNodeFeatures(feature_t feature) {
    return api_->addNodeFeatures(feature);
}

std::vector<unsigned long long> OrvoWrapper::getNodeFeatures() {
    Vector<feature_t> features = api_->getNodeFeatures();
    return std::vector<unsigned long long>(features.begin(), features.end());
}

unsigned long long OrvoWrapper::getSyncedTimestamp() {
    return api_->getSyncedTimestamp();
}

orvo_error_t OrvoWrapper::discovery(link_t link) {
    return api_->discovery(link);
}

orvo_error_t OrvoWrapper::discovery(unsigned long long sid) {
    return api_->discovery(sid);
}

void OrvoWrapper::setEventHandler(IOrvoApiEvent* handler) {
    // Returns once the handler replaced is no longer called on another thread.
    eventHandler_ = handler;
    agent().setEventDispatcher(handler);
}

}  // namespace api
}  // namespace orvo
