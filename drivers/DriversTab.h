// DriversTab: the node's link drivers, one per link it has enabled. It creates them through
// the driver registry, starts and stops them together and finds them by identifier or link.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/orvo_types.h"
#include "drivers/IDriver.h"
#include "drivers/URI.h"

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
    // Creates, initialises and (when asked) enables a driver for the address's link. True,
    // adding nothing, for the links that have no driver (none, orvo); false, adding nothing,
    // for a null address or a driver that cannot be created, initialised or enabled.
    bool addDriver(IDriverEvent* handler, URI* uri, bool enable);
    // True only when every driver could be enabled.
    bool enableDrivers();
    bool disableDrivers();
    // Closes every sub-channel of every driver.
    bool resetDrivers();
    void runDrivers();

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

private:
    std::vector<DriverEntry> entries_;
};
