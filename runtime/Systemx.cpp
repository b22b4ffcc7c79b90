/*
 * Keeps the module list. Numbers rise from 100 and are never reused, removal compacts the list,
 * and backup or restore reaches each registered module in order.
 */
#include "runtime/Systemx.h"

#include "runtime/SysModule.h"

Systemx* Systemx::Instance() {
    static Systemx instance;
    return &instance;
}

uint32_t Systemx::registerModule(SysModule* module, sysgroup_t) {
    modules_.push_back(module);
    return nextModuleNumber_++;
}

void Systemx::unregisterModule(SysModule* module) {
    // Compacts in place and keeps the other modules in order, then pops the tail, since Vector has
    // no erase.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < modules_.size(); ++i) {
        if (modules_[i] != module) {
            modules_[kept++] = modules_[i];
        }
    }
    while (modules_.size() > kept) {
        modules_.pop_back();
    }
}

int Systemx::backupSystem(IDepot& depot) {
    for (SysModule* module : modules_) {
        module->backup(depot);
    }
    return 0;
}

int Systemx::restoreSystem(IDepot& depot) {
    for (SysModule* module : modules_) {
        module->restore(depot);
    }
    return 0;
}
