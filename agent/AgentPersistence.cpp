// The agent's backup and restore through an application's depot.

#include "agent/Agent.h"
#include "agent/Persistence.h"
#include "runtime/Log.h"

namespace {

bool refuseRestore(const std::string& reason) {
    logDiagnostic("Restore refused: %s\n", reason.c_str());
    return false;
}

}  // namespace

bool Agent::backupTo(IDepot& depot) {
    if (!depot.open(0)) {
        return false;
    }
    persistence::SavedState state = persistence::captureState(*this);
    // The depot is called without the engine lock: it may be slow, or be script code that
    // waits for the interpreter while an engine thread holds the lock waiting for it too.
    bool written = persistence::writeState(state, depot);
    bool kept = depot.close();
    return written && kept;
}

bool Agent::restoreFrom(IDepot& depot) {
    if (!persistence::engineAtRest(*this)) {
        return refuseRestore("the engine is running");
    }
    if (!depot.open(1)) {
        return false;
    }
    std::string reason;
    std::optional<persistence::SavedState> state = persistence::readState(depot, reason);
    depot.close();
    if (!state || !persistence::applyState(*this, *state, reason)) {
        return refuseRestore(reason);
    }
    return true;
}
