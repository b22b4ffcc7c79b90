// SysModule: base of the node's modules. Each registers itself with Systemx for its group
// and owns the Monitor that keeps its statistics.
#pragma once

#include <cstdint>
#include <memory>

#include "api/IDepot.h"
#include "runtime/Monitor.h"
#include "runtime/SysTypes.h"

class SysModule {
public:
    explicit SysModule(sysgroup_t group);
    virtual ~SysModule();

    SysModule(const SysModule&) = delete;
    SysModule& operator=(const SysModule&) = delete;

    virtual void backup(IDepot& depot) = 0;
    virtual void restore(IDepot& depot) = 0;

    Monitor& getMonitor() { return *monitor_; }
    sysgroup_t getGroup() const { return group_; }
    uint32_t getModuleNumber() const { return moduleNumber_; }

private:
    std::unique_ptr<Monitor> monitor_;
    sysgroup_t group_;
    uint32_t moduleNumber_;
};
