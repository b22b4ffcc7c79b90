// Records of the system registry: declared settings and statistics, a monitor's counters,
// and the groups and modes that classify them.
#pragma once

#include <cstdint>

#include "api/orvo_types.h"

enum sysgroup_t : int {
    sysgroup_none = 0,
    sysgroup_system = 1,
    sysgroup_core = 2,
};

enum statmode_t : uint32_t {
    statmode_counter = 0,
    statmode_average = 1,
};

struct Option {
    sysgroup_t group;
    syscode_t code;
    int32_t value;
};

struct Fact {
    sysgroup_t group;
    syscode_t code;
    statmode_t mode;
};

struct occurrence_t {
    syscode_t code;
    int32_t value;
    statmode_t mode;
};

// An operation a module offers by code.
struct call_t {
    sysgroup_t group;
    syscode_t code;
};

// A module subscribed to a call.
struct caller_t {
    sysgroup_t group;
    syscode_t code;
    uint32_t module;
};
