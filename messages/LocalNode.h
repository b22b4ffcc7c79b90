// LocalNode: where messages find the local node's identity at encoding time. The engine
// installs a pointer to its status record; messages never depend on the engine itself.
#pragma once

#include <cstdint>

#include "api/orvo_types.h"

class LocalNode {
public:
    // The DIN of the installed status record; 0 while none is installed.
    static uint64_t din();

    // Installs a status record (null removes it); the previous one is returned. The record
    // is not owned and must outlive its installation.
    static const node_info_t* install(const node_info_t* status);
};
