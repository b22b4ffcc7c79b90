// DriversTab: the node's link drivers, one per link it has enabled. It creates them through
// the driver registry, starts and stops them together, finds them by identifier or link, and
// broadcasts and answers the discovery beacons of its engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/orvo_types.h"
#include "drivers/IDriver.h"
#include "drivers/IDriversHost.h"
#include "drivers/URI.h"

class EventLoop;
class IDriverEvent;
class OrvoNode;

// One driver of the table with the identifier the registry gave it and its own address (the
// driver keeps a pointer to it, so the entry owns it for the driver's lifetime).
struct DriverEntry {
    int identifier;
    uint32_t position;  // 0 for the first driver added, then 1, 2, ...
    std::unique_ptr<URI> address;
    std::unique_ptr<IDriver> driver;  // declared last: goes before the address it uses
};

class DriversTab {
public:
    // The engine whose status and events discovery uses; a table without one does no discovery.
    explicit DriversTab(IDriversHost* host = nullptr) : host_(host) {}
    DriversTab(const DriversTab&) = delete;
    DriversTab& operator=(const DriversTab&) = delete;

    // Creates, initialises and (when asked) enables a driver for the address's link. True,
    // adding nothing, for the links that have no driver (none, orvo); false, adding nothing,
    // for a null address or a driver that cannot be created, initialised or enabled.
    bool addDriver(IDriverEvent* handler, URI* uri, bool enable);
    // Creates and enables a driver for each address: all of them, or (false) none.
    bool addDrivers(IDriverEvent* handler, const std::vector<URI>& uris);
    // True only when every driver could be enabled.
    bool enableDrivers();
    bool disableDrivers();
    // Closes every sub-channel of every driver.
    bool resetDrivers();
    // One service pass of every driver; 1 when one of them wants another pass soon.
    int runDrivers();
    // Attaches every driver, and every driver added from now on, to the loops.
    void attach(EventLoop* input, EventLoop* output);

    // The driver with that identifier (as reported to IDriverEvent); null when none has it.
    IDriver* getDriver(int identifier) const;
    // The first active driver of that link, in the order they were added.
    IDriver* getDriver(link_t link) const;
    // Channel choice is the engine's; no driver is preferred here.
    IDriver* getBestDriverFor(OrvoNode*) const { return nullptr; }
    // In the order the drivers were added, with their identifiers.
    const std::vector<DriverEntry>& getDrivers() const { return entries_; }
    // The registry's count of drivers created, so the highest identifier handed out.
    uint32_t getDriversCounter() const;

    // Broadcasts a discovery request (or, with address, a join request carrying this node's
    // address on each driver) for a SID on every active driver of the link (any link for
    // _LINK_NONE); ERROR_DISCOVERY_DISABLED while discovery sending is off.
    orvo_error_t runDiscovery();
    orvo_error_t runDiscovery(link_t link, unsigned long long sid, bool withAddress);
    // Looks at one beacon per driver, if one has come, and answers or reports it. False when
    // beacons are left where they are because a network negotiation is under way.
    bool checkDiscoveryPacket();

private:
    // False for the links that have no driver (none, orvo).
    static bool needsDriver(const URI& uri);
    // A driver for the address, attached to the engine's loops but not yet in the table (its
    // position is left to the caller).
    std::optional<DriverEntry> createEntry(IDriverEvent* handler, const URI& uri, bool enable) const;
    // What one heard beacon asks for; true when it was a join request taken up.
    bool handleBeacon(const DriverEntry& entry, const unsigned char* beacon, uint8_t rememberedPolicy);
    void answerDiscovery(IDriver* driver, unsigned long long requester);
    void takeJoinRequest(const DriverEntry& entry, unsigned long long din, const char* address,
                         uint8_t rememberedPolicy);

    IDriversHost* host_;
    std::vector<DriverEntry> entries_;
    EventLoop* inputLoop_ = nullptr;
    EventLoop* outputLoop_ = nullptr;
};
