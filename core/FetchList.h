// FetchList: what this node's own fetch-all gathers: the DINs that answered its request,
// each once, in order of first answer, and the request IDs it used lately. Answers that do
// not belong to the running request are not listed.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/Vector.h"

class FetchList {
public:
    // How long the nodes of a network remember a request they answered (and ignore it
    // when it comes again).
    static constexpr uint64_t REQUEST_MEMORY_MS = 600000;

    // Starts collecting the answers to the request with that ID; the list starts empty.
    void begin(uint8_t requestId);
    // Lists the answering node unless it is listed already. False when no fetch is
    // collecting or the answer belongs to another request.
    bool answer(unsigned long long din, uint8_t requestId);
    // Ends collecting and hands out the list, leaving it empty.
    Vector<unsigned long long> finish();
    bool collecting() const { return collecting_; }
    uint8_t requestId() const { return requestId_; }

    // The ID for a new request: the preferred one unless this node used it so recently that
    // other nodes would still ignore it, else the next one free of that, else the one used
    // longest ago. The choice is remembered as used now.
    uint8_t chooseRequestId(uint8_t preferred, uint64_t now);

private:
    bool usedRecently(uint8_t id, uint64_t now) const;

    Vector<unsigned long long> dins_;
    bool collecting_ = false;
    uint8_t requestId_ = 0;
    std::array<bool, 256> used_{};
    std::array<uint64_t, 256> usedAt_{};
};
