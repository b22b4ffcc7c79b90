/*
 * Registers each module with Systemx on construction, keeping its number, and unregisters it on
 * destruction.
 */
#include "runtime/SysModule.h"

#include "runtime/Systemx.h"

SysModule::SysModule(sysgroup_t group)
    : monitor_(std::make_unique<Monitor>(group)),
      group_(group),
      moduleNumber_(Systemx::Instance()->registerModule(this, group)) {}

SysModule::~SysModule() { Systemx::Instance()->unregisterModule(this); }
