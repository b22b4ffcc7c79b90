// The per-node counts the engine keeps as objects pass.
#include "core/PeerCounters.h"

// Counts are kept by the top 16 bits of the DIN, so DINs that differ only below bit 48 share one
// record. operator[] creates a zeroed record for a new number, and the cached pointer skips the
// map lookup while calls stay on one number.
peer_traffic_t& PeerCounters::entry(uint64_t din) {
    uint64_t number = din >> 48;
    if (last_ == nullptr || lastNumber_ != number) {
        last_ = &counts_[number];
        lastNumber_ = number;
    }
    return *last_;
}

void PeerCounters::received(uint64_t din, uint64_t bytes) {
    peer_traffic_t& counts = entry(din);
    ++counts.objects_in;
    counts.bytes_in += bytes;
}

void PeerCounters::sent(uint64_t din, uint64_t bytes) {
    peer_traffic_t& counts = entry(din);
    ++counts.objects_out;
    counts.bytes_out += bytes;
}

void PeerCounters::unsent(uint64_t din, uint64_t bytes) {
    peer_traffic_t& counts = entry(din);
    // Undoing a send that was never counted changes nothing, and bytes_out drops by at most its
    // own value, so it cannot wrap below zero.
    if (counts.objects_out > 0) {
        --counts.objects_out;
        counts.bytes_out -= bytes < counts.bytes_out ? bytes : counts.bytes_out;
    }
}

void PeerCounters::retried(uint64_t din) { ++entry(din).retries; }

void PeerCounters::gaveUp(uint64_t din, delivery_failure_t reason) {
    peer_traffic_t& counts = entry(din);
    ++counts.given_up;
    ++countOfReason(counts, reason);
}

peer_traffic_t PeerCounters::of(uint64_t din) const {
    // find is used instead of operator[], so reading never creates a record or moves the cache.
    auto found = counts_.find(din >> 48);
    return found == counts_.end() ? peer_traffic_t{} : found->second;
}
