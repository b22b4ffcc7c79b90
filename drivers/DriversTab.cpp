/*
 * Holds the node's drivers in the order they were added, each entry owning its driver and the URI
 * the driver points to. createEntry builds a driver through the registry, takes the registry's
 * counter as its identifier, then initialises it, enables it if asked and attaches it to the
 * stored loops. addDriver and addDrivers append the entry and set its position. The group methods
 * act on every entry, and lookups go by identifier or by active link.
 */
#include "drivers/DriversTab.h"

#include "drivers/driver_interface_manager.h"

bool DriversTab::addDriver(IDriverEvent* handler, URI* uri, bool enable) {
    if (uri == nullptr) {
        return false;
    }
    // Links with no driver count as success and add nothing.
    if (!needsDriver(*uri)) {
        return true;
    }
    std::optional<DriverEntry> entry = createEntry(handler, *uri, enable);
    if (!entry) {
        return false;
    }
    // position is the index in entries_ when added: 0, 1, 2 and so on.
    entry->position = static_cast<uint32_t>(entries_.size());
    entries_.push_back(std::move(*entry));
    return true;
}

bool DriversTab::addDrivers(IDriverEvent* handler, const std::vector<URI>& uris) {
    std::vector<DriverEntry> created;
    for (const URI& uri : uris) {
        if (!needsDriver(uri)) {
            continue;
        }
        std::optional<DriverEntry> entry = createEntry(handler, uri, true);
        if (!entry) {
            return false;  // the ones created so far close again with `created`
        }
        created.push_back(std::move(*entry));
    }
    // Entries join the table only after every address has succeeded, so a failure leaves entries_
    // unchanged.
    for (DriverEntry& entry : created) {
        entry.position = static_cast<uint32_t>(entries_.size());
        entries_.push_back(std::move(entry));
    }
    return true;
}

bool DriversTab::needsDriver(const URI& uri) { return uri.getLink() != _LINK_NONE && uri.getLink() != _LINK_ORVO; }

std::optional<DriverEntry> DriversTab::createEntry(IDriverEvent* handler, const URI& uri, bool enable) const {
    driver_interface_manager* registry = driver_interface_manager::instance();
    // The address is built before the driver, so on an early return the driver is destroyed first,
    // while the URI it points to still exists.
    auto address = std::make_unique<URI>(uri);
    std::unique_ptr<IDriver> driver = registry->create_driver(address->getLink(), handler);
    if (driver == nullptr) {
        return std::nullopt;
    }
    // The registry numbers drivers as it creates them: this one took the counter's value. A
    // driver that fails below has still used it up, so lookups go by identifier, not position.
    int identifier = static_cast<int>(registry->get_driver_counter());
    // A zero result from init or enable means failure.
    if (driver->init(address.get()) == 0 || (enable && driver->enable() == 0)) {
        return std::nullopt;
    }
    // Attached here only once attach() has stored the loops; drivers added before that get the
    // loops from attach itself.
    if (inputLoop_ != nullptr) {
        driver->attach(inputLoop_, outputLoop_);
    }
    return DriverEntry{identifier, 0, std::move(address), std::move(driver)};
}

bool DriversTab::enableDrivers() {
    bool all = true;
    for (const DriverEntry& entry : entries_) {
        // The call comes before &&, so every driver is enabled even after one fails.
        all = entry.driver->enable() != 0 && all;
    }
    return all;
}

bool DriversTab::disableDrivers() {
    for (const DriverEntry& entry : entries_) {
        entry.driver->disable();
    }
    return true;
}

bool DriversTab::resetDrivers() {
    for (const DriverEntry& entry : entries_) {
        for (int sub = 0; sub < entry.driver->get_max_subs(); ++sub) {
            entry.driver->close_sub(sub);
        }
    }
    return true;
}

int DriversTab::runDrivers() {
    int wanted = 0;
    for (const DriverEntry& entry : entries_) {
        wanted |= entry.driver->run();
    }
    return wanted;
}

void DriversTab::attach(EventLoop* input, EventLoop* output) {
    inputLoop_ = input;
    outputLoop_ = output;
    for (const DriverEntry& entry : entries_) {
        entry.driver->attach(input, output);
    }
}

IDriver* DriversTab::getDriver(int identifier) const {
    // Numbers outside 1 to the registry counter are rejected without a scan; a number inside that
    // range may still match no entry.
    if (identifier <= 0 || static_cast<uint32_t>(identifier) > getDriversCounter()) {
        return nullptr;
    }
    for (const DriverEntry& entry : entries_) {
        if (entry.identifier == identifier) {
            return entry.driver.get();
        }
    }
    return nullptr;
}

IDriver* DriversTab::getDriver(link_t link) const {
    for (const DriverEntry& entry : entries_) {
        if (entry.driver->get_link() == link && entry.driver->is_active()) {
            return entry.driver.get();
        }
    }
    return nullptr;
}

uint32_t DriversTab::getDriversCounter() const { return driver_interface_manager::instance()->get_driver_counter(); }
