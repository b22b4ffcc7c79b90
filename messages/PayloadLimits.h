// The largest payload a node accepts in one received message, whatever length the header
// announces.
#pragma once

#include <cstdint>

// A header's length field is read before a single payload byte has arrived, so a corrupted
// or hostile frame could otherwise make the node allocate up to 4 GiB. 64 MiB is far above
// anything the node queues for a small device (status, probes, user objects, stream chunks)
// and still a bounded amount of memory per channel.
constexpr uint32_t ORVO_MAX_PAYLOAD = 64u * 1024 * 1024;
