#include "bindings/OrvoWrapper.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/Agent.h"
#include "bindings/info_text.h"

namespace orvo {
namespace api {

namespace {

using json = nlohmann::json;

constexpr const char* kHardwareVersion = "DURIRA_V22";
constexpr link_t kNoSuchLink = static_cast<link_t>(-1);

Agent& agent() { return *Agent::instance(); }

// A JSON number as an identifier: floats truncated, negative values taken modulo 2^64.
// A float no 64-bit integer can hold has no such reading.
std::optional<unsigned long long> readIdentifier(const json& value) {
    if (!value.is_number_float()) {
        return value.get<unsigned long long>();
    }
    double whole = std::trunc(value.get<double>());
    if (whole >= 0.0 && whole < 18446744073709551616.0) {
        return static_cast<unsigned long long>(whole);
    }
    if (whole < 0.0 && whole >= -9223372036854775808.0) {
        return static_cast<unsigned long long>(static_cast<long long>(whole));
    }
    return std::nullopt;
}

// A driver's "link": booleans give 0 or 1, floats are truncated; anything that is not a
// number throws the JSON library's type error. A value no link_t can hold names no link,
// which the driver table refuses (never truncated into a real one).
link_t readLink(const json& value) {
    long long link;
    if (value.is_number_float()) {
        double whole = std::trunc(value.get<double>());
        if (!(whole >= INT32_MIN && whole <= INT32_MAX)) {
            return kNoSuchLink;
        }
        link = static_cast<long long>(whole);
    } else if (value.is_number_unsigned() && value.get<unsigned long long>() > INT32_MAX) {
        return kNoSuchLink;
    } else {
        link = value.get<long long>();
    }
    return link >= INT32_MIN && link <= INT32_MAX ? static_cast<link_t>(link) : kNoSuchLink;
}

// The file's text, or nothing when it cannot be read (a directory, a read error). An empty
// file reads as nothing too; it would not parse either.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();  // a read error sets failbit here instead of throwing
    if (text.fail() || file.bad()) {
        return std::nullopt;
    }
    return text.str();
}

bool hasShape(const json& doc) {
    return doc.is_object() && doc.contains("sid") && doc["sid"].is_number() && doc.contains("din") &&
           doc["din"].is_number() && doc.contains("drivers") && doc["drivers"].is_array();
}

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
        api_.reset();
        // The handler may go with this wrapper; a node driven later must not call it. Taking
        // it out waits for a call of it still under way on another thread.
        if (eventHandler_ != nullptr && agent().getEventHandler() == eventHandler_) {
            agent().setEventDispatcher(nullptr);
        }
    }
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
    std::optional<std::string> text = readWholeFile(setupFilePath);
    if (!text) {
        return ERROR_UNKNOWN;
    }
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded()) {
        return ERROR_UNKNOWN;
    }
    if (!hasShape(doc)) {
        return ERROR_INVALID_DME;
    }
    std::optional<unsigned long long> sid = readIdentifier(doc["sid"]);
    std::optional<unsigned long long> din = readIdentifier(doc["din"]);
    if (!sid || !din) {
        return ERROR_INVALID_DME;
    }
    drivers_.clear();
    for (const json& entry : doc["drivers"]) {
        if (!entry.is_object() || !entry.contains("link") || !entry.contains("uri")) {
            continue;
        }
        link_t link = readLink(entry["link"]);
        drivers_.push_back({link, entry["uri"].get<std::string>()});
    }
    orvo_error_t code = api_->doInit(*sid, *din);
    for (size_t i = 0; code == ERROR_NONE && i < drivers_.size(); ++i) {
        code = api_->enableDriver(drivers_[i].link, drivers_[i].uri.c_str());
    }
    return code;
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
