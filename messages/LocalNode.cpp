/*
 * Keeps the local status record in one atomic pointer, so din and install can be called from
 * different threads.
 */
#include "messages/LocalNode.h"

#include <atomic>

namespace {

std::atomic<const node_info_t*> installed{nullptr};

}  // namespace

uint64_t LocalNode::din() {
    const node_info_t* status = installed.load();
    return status != nullptr ? status->din : 0;
}

const node_info_t* LocalNode::install(const node_info_t* status) { return installed.exchange(status); }
