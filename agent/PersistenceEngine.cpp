// Taking the engine's state for a backup and putting a restored one back, both under the
// engine lock. Restored channels are appended to the pool keeping their saved spacing: entry
// k of the backup becomes channel base + k, where base is the pool's size before the restore,
// and every restored node's channel numbers move by the same base. A restore into a fresh
// engine therefore puts every channel back at its saved number.
#include <cstring>

#include "agent/Persistence.h"
#include "core/Core.h"
#include "nodes/OrvoNode.h"
#include "runtime/Log.h"

namespace persistence {

namespace {

SavedLink linkOf(const URI& uri) { return SavedLink{uri.getLink(), uri.getAddress()}; }

SavedNode saveNode(const OrvoNode& node) {
    SavedNode saved{node.getDin(), {node.getChannels().begin(), node.getChannels().end()}, {}};
    node.forEachDDO([&saved](const DDO& ddo) { saved.waiting.emplace_back(ddo); });
    return saved;
}

// Drivers the engine already has (same link, same address) are kept as they are, so a node
// that enabled its drivers before restoring does not try to bind the same port twice.
std::vector<URI> driversToAdd(const DriversTab& table, const std::vector<SavedLink>& saved) {
    std::vector<URI> missing;
    for (const SavedLink& driver : saved) {
        bool present = false;
        for (const DriverEntry& entry : table.getDrivers()) {
            present = present ||
                      (entry.address->getLink() == driver.link && driver.address == entry.address->getAddress());
        }
        if (!present) {
            missing.emplace_back(driver.link, driver.address.c_str());
        }
    }
    return missing;
}

// A channel as the backup describes it. A channel taken from a connection has the placeholder
// address of its kind; one the application mapped has a real address, and is marked so that
// the engine opens it again when it has something to send.
std::unique_ptr<ChannelContext> restoredContext(const SavedLink& saved) {
    for (link_t placeholder : {_LINK_NONE, _LINK_ORVO}) {
        URI address(placeholder, "");
        if (saved.address == address.getAddress()) {
            return std::make_unique<ChannelContext>(saved.link, address);
        }
    }
    URI address(saved.link, saved.address.c_str());
    auto context = std::make_unique<ChannelContext>(saved.link, address);
    context->openMarker = address.getParsed() != nullptr ? 1 : 0;
    return context;
}

void restoreNodes(Core& core, std::vector<SavedNode>& nodes, uint32_t base, uint32_t poolEntries) {
    for (SavedNode& saved : nodes) {
        core.nodes().addNode(saved.din);  // a node the engine knows keeps its record and gains the rest
        OrvoNode& node = *core.nodes().getNode(saved.din);
        for (uint16_t entry : saved.channels) {
            if (entry >= poolEntries) {
                continue;  // names no channel of the backup
            }
            auto index = static_cast<uint16_t>(base + entry);
            node.addChannel(index);
            logDiagnostic("Restored channel %u for node DIN %llu\n", index, static_cast<unsigned long long>(saved.din));
        }
        for (const DDO& ddo : saved.waiting) {
            node.pushDDO(&ddo);
            core.chargeRxBudget(saved.din, ddo.getPayloadSize());
        }
    }
}

void restoreQueue(Core& core, std::vector<std::unique_ptr<DME_USR>>& queued) {
    for (std::unique_ptr<DME_USR>& message : queued) {
        // Counted against the transmit budget as a push counts it, so sending gives it back.
        core.getMonitor().incFact(_cor_tx_buffer_size, message->DDO::getPayloadSize() + Core::QUEUED_DDO_OVERHEAD);
        DME* owned = message.release();
        core.queueDME(owned);
    }
}

}  // namespace

SavedState captureState(Core& core) {
    SavedState state;
    Core::EngineGuard guard(core.engineLock());
    state.status = *core.getLocalStatus();
    for (const DriverEntry& entry : core.drivers().getDrivers()) {
        state.drivers.push_back(linkOf(*entry.address));
    }
    const ChannelPool& pool = core.channels();
    for (uint32_t i = 0; i < pool.size(); ++i) {
        const ChannelContext* context = pool.get(i);
        state.pool.push_back(context != nullptr ? std::optional<SavedLink>(SavedLink{context->link, context->address.getAddress()})
                                                : std::nullopt);
    }
    core.nodes().forEachNode([&state](const OrvoNode& node) {
        if (node.getDin() != 0) {
            state.nodes.push_back(saveNode(node));
        }
    });
    core.forEachQueued([&state](const DME& message) {
        const auto* user = dynamic_cast<const DME_USR*>(&message);
        if (user != nullptr && message.getTypesetID() == DME_ID_USR) {
            state.queued.push_back(std::make_unique<DME_USR>(*user));
        }
    });
    state.featureMask = core.getFeatureMask();
    return state;
}

bool engineAtRest(const Core& core) {
    core_status_t state = core.getCoreState();
    return !core.threadsStarted() && state != CORE_RUNNING && state != CORE_STOPPING;
}

bool applyState(Core& core, SavedState& state, std::string& reason) {
    Core::EngineGuard guard(core.engineLock());
    if (!engineAtRest(core)) {
        reason = "the engine is running";
        return false;
    }
    ChannelPool& pool = core.channels();
    uint32_t base = pool.size();
    auto entries = static_cast<uint32_t>(state.pool.size());
    if (entries > ChannelPool::MAX_CONTEXTS - base) {
        reason = "the channel pool has no room for " + std::to_string(entries) + " more channels";
        return false;
    }
    // The one step that can fail comes first, and adds all its drivers or none.
    if (!core.drivers().addDrivers(&core, driversToAdd(core.drivers(), state.drivers))) {
        reason = "a driver of the backup could not be enabled";
        return false;
    }
    *core.getLocalStatus() = state.status;
    if (core.getCoreState() == CORE_STOPPED) {
        core.setCoreState(CORE_READY);
    }
    for (const std::optional<SavedLink>& entry : state.pool) {
        pool.append(entry ? restoredContext(*entry) : nullptr);
    }
    restoreNodes(core, state.nodes, base, entries);
    restoreQueue(core, state.queued);
    core.setFeatureMask(state.featureMask);
    return true;
}

}  // namespace persistence
