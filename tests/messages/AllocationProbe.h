// AllocationProbe: reports the largest single allocation made while it lives, so a test can
// show that a length read from the wire was refused without being allocated.
//
// Using it replaces the global operator new/delete of the message tests (only they link it) with
// malloc-based ones that take note of every request size (they stay correct under the
// sanitizers, which still see every malloc and free).
#pragma once

#include <cstddef>

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // The largest size passed to operator new since the probe was made.
    size_t largestRequest() const;
};
