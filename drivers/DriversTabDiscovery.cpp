// Discovery beacons: broadcasting requests and join requests, and handling the beacons other
// nodes broadcast (answering requests, reporting answers, taking up join requests).
#include <cstring>

#include "drivers/DriversTab.h"
#include "drivers/restore_state.h"
#include "messages/DME_DSR.h"
#include "messages/NetworkState.h"
#include "runtime/LittleEndian.h"
#include "runtime/Log.h"
#include "runtime/Scheduler.h"

namespace {

// Size of every beacon buffer, both sent and received; sent beacons hand over only their used
// length.
constexpr unsigned kBeaconSize = 255;
// The first two beacon bytes, read little-endian in handleBeacon, carry one of these types and
// select the case taken there.
constexpr unsigned short kDiscoveryRequest = 0x8007;
constexpr unsigned short kDiscoveryAnswer = 0x8008;
constexpr unsigned short kJoinRequest = 0x8009;
// Kind and key of the scheduled restore of the accept policy. runDiscovery both resets and
// schedules under this key, while takeJoinRequest uses the same kind keyed by the joining din.
constexpr scheduler_event kRestoreKind = 1;
constexpr unsigned long long kDiscoveryRestoreKey = 512;

// Holds the host's engine lock for a scope.
class HostLock {
public:
    // The constructor locks and the destructor unlocks, so every return out of a guarded scope
    // releases the engine; copying is deleted so the pair runs once.
    explicit HostLock(IDriversHost& host) : host_(host) { host_.lockEngine(); }
    ~HostLock() { host_.unlockEngine(); }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    IDriversHost& host_;
};

}  // namespace

// A plain discovery request, sent on every active driver of any link with sid 0.
orvo_error_t DriversTab::runDiscovery() { return runDiscovery(_LINK_NONE, 0, false); }

orvo_error_t DriversTab::runDiscovery(link_t link, unsigned long long sid, bool withAddress) {
    HostLock guard(*host_);
    node_info_t& status = host_->localStatus();
    // A disabled state returns before the policy is touched and before anything is sent.
    if (!discoverySends(status.discovery_state)) {
        return ERROR_DISCOVERY_DISABLED;
    }
    DME_DSR message(withAddress ? kJoinRequest : kDiscoveryRequest);
    // The previous policy is kept so that it can be restored later; the policy stays opened while
    // replies to this broadcast come in.
    uint8_t remembered = status.accept_request_policy;
    status.accept_request_policy = trust_all;
    Scheduler::resetEventTimeout(kRestoreKind, kDiscoveryRestoreKey);
    message.setSid(sid);
    message.setOrigin(status.din);
    for (const DriverEntry& entry : entries_) {
        IDriver* driver = entry.driver.get();
        // _LINK_NONE means every link; inactive drivers are always skipped.
        if (!driver->is_active() || (link != _LINK_NONE && driver->get_link() != link)) {
            continue;
        }
        unsigned char beacon[kBeaconSize] = {};
        unsigned length = static_cast<unsigned>(message.getHeaderSize());
        if (withAddress) {
            // The address travels with its terminator; one that does not fit in the beacon is
            // not sent cut short.
            const char* address = entry.address->getAddress();
            unsigned text = static_cast<unsigned>(std::strlen(address)) + 1;
            // A driver whose address cannot be added gets no beacon at all, rather than a request
            // without an address.
            if (length + text > kBeaconSize || !message.setPayload(address, text)) {
                continue;
            }
            length += text;
        }
        message.encodeHeader(beacon);
        driver->send_discovery_beacon(reinterpret_cast<const char*>(beacon), length);
    }
    // The opened policy always goes back after a while: left at trust_all, the node would
    // accept every request from anyone for good.
    if (remembered != trust_all) {
        Scheduler::scheduleEvent(std::make_unique<restore_state>(status, remembered), kRestoreKind,
                                 kDiscoveryRestoreKey);
    }
    return ERROR_NONE;
}

// Returns true when there is no host, false while a network negotiation runs, and true otherwise
// after polling each driver once. The lock is taken step by step so that sockets are read
// unlocked.
bool DriversTab::checkDiscoveryPacket() {
    if (host_ == nullptr) {
        return true;
    }
    uint8_t remembered;
    size_t count;
    {
        // The negotiation state is the engine's: read under its lock like every other use.
        HostLock guard(*host_);
        if (Network::network_in_negotiation) {
            return false;
        }
        // The policy is read once, before any beacon is handled, so that a join request restores
        // the value from before any opening.
        remembered = host_->localStatus().accept_request_policy;
        count = entries_.size();
    }
    for (size_t i = 0; i < count; ++i) {
        IDriver* driver;
        {
            HostLock guard(*host_);
            driver = entries_[i].driver.get();
        }
        // The socket is read outside the engine lock.
        unsigned char beacon[kBeaconSize];
        // A non-zero result means no complete beacon is waiting on this driver.
        if (driver->check_discovery_beacon(reinterpret_cast<char*>(beacon)) != 0) {
            continue;
        }
        HostLock guard(*host_);
        // Only a taken join request returns true, so at most one is taken per call.
        if (handleBeacon(entries_[i], beacon, remembered)) {
            break;
        }
    }
    return true;
}

// Returns true only when a join request was taken up. Requests are answered and answers reported,
// but both return false so polling goes on.
bool DriversTab::handleBeacon(const DriverEntry& entry, const unsigned char* beacon, uint8_t rememberedPolicy) {
    node_info_t& status = host_->localStatus();
    unsigned short typeset = le::get16(beacon);
    DME_DSR message(typeset);
    // The type was read from bytes 0 and 1, so the header is decoded from byte 2 on.
    message.decodeHeader(beacon + 2);
    unsigned long long origin = message.getOrigin();
    if (origin == status.din) {
        return false;  // this node's own broadcast
    }
    switch (typeset) {
        case kJoinRequest: {
            int header = message.getHeaderSize();
            // The payload is decoded from the bytes after the header: with a 20-byte header, from
            // byte 20 within 235 bytes. A decode failure or a network that cannot be assigned
            // drops the request.
            if (Network::network_in_negotiation ||
                message.decodePayload(beacon + header, kBeaconSize - static_cast<size_t>(header)) < 0 ||
                !Network::checkIfCanAssignNet(status, origin, message.getSid())) {
                return false;
            }
            takeJoinRequest(entry, origin, message.getPayloadText().c_str(), rememberedPolicy);
            return true;
        }
        case kDiscoveryAnswer:
            host_->raiseEvent(EVENT_NETWORK_DISCOVERED, origin, message.getSid(),
                                  static_cast<unsigned long long>(entry.driver->get_link()));
            return false;
        case kDiscoveryRequest:
            // Only a node that already has both a sid and a din answers.
            if (status.sid != 0 && status.din != 0) {
                answerDiscovery(entry.driver.get(), origin);
            }
            return false;
        default:
            return false;
    }
}

// The answer is header only, goes out on the driver the request came in on, and names the
// requester as its destination.
void DriversTab::answerDiscovery(IDriver* driver, unsigned long long requester) {
    const node_info_t& status = host_->localStatus();
    DME_DSR answer(kDiscoveryAnswer);
    answer.setOrigin(status.din);
    answer.setSid(status.sid);
    answer.setDestinationDin(requester);
    unsigned char beacon[kBeaconSize] = {};
    answer.encodeHeader(beacon);
    driver->send_discovery_beacon(reinterpret_cast<const char*>(beacon), static_cast<unsigned>(answer.getHeaderSize()));
}

// Registers the joining node at the address it sent, on the request's link, then marks the
// negotiation before assignNetwork. While it is marked, checkDiscoveryPacket returns false at once
// and handleBeacon refuses further join requests.
void DriversTab::takeJoinRequest(const DriverEntry& entry, unsigned long long din, const char* address,
                                 uint8_t rememberedPolicy) {
    link_t link = entry.driver->get_link();
    URI peer(link, address);
    host_->addPeer(din, &peer);
    Network::network_in_negotiation = true;
    Network::din_in_processing = din;
    Network::din_link_in_processing = link;
    logDiagnostic("Values: din_linked_in_processing: %d, din_in_processing: %llu\n", static_cast<int>(link), din);
    if (rememberedPolicy != trust_all) {
        node_info_t& status = host_->localStatus();
        // The restore is keyed by din and uses the policy remembered before polling, not the
        // current one, which a running discovery may have opened.
        Scheduler::scheduleEvent(std::make_unique<restore_state>(status, rememberedPolicy), kRestoreKind, din);
        status.accept_request_policy = trust_all;
    }
    host_->assignNetwork(din);
}
