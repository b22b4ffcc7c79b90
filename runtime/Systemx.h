// Systemx: the process-wide registry of the node's modules and of the statistic facts they
// declare. It takes no lock; the engine serialises its callers.
#pragma once

#include <cstdint>

#include "api/IDepot.h"
#include "runtime/SysTypes.h"
#include "runtime/Vector.h"

class SysModule;

class Systemx {
public:
    // Built on first use (safe from several threads), destroyed at process exit.
    static Systemx* Instance();

    Systemx(const Systemx&) = delete;
    Systemx& operator=(const Systemx&) = delete;

    // Appends the module (duplicates included) and returns its number, counting from 100.
    uint32_t registerModule(SysModule* module, sysgroup_t group);
    // Drops every entry of the module, so the list never holds a destroyed one.
    void unregisterModule(SysModule* module);

    Vector<Fact>& getFacts() { return facts_; }
    Vector<Option>& getOptions() { return options_; }
    Vector<SysModule*>& getModules() { return modules_; }
    Vector<call_t>& getCalls() { return calls_; }
    Vector<caller_t>& getCallers() { return callers_; }

    // Each module's backup or restore, in registration order; both return 0.
    int backupSystem(IDepot& depot);
    int restoreSystem(IDepot& depot);

private:
    Systemx() = default;

    Vector<Option> options_;
    Vector<Fact> facts_;
    Vector<call_t> calls_;
    Vector<caller_t> callers_;
    Vector<SysModule*> modules_;
    uint32_t nextModuleNumber_ = 100;
};
