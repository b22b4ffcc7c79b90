/*
 * Holds, per requester DIN, a 256-bit set split into eight 32-bit words; ID 37 maps to word 1, bit
 * 5. cache creates the entry on first use, and clear erases it once its last bit is cleared, so
 * size() counts only requesters with at least one ID set.
 */
#include "core/FetchRequestCache.h"

namespace {

uint32_t& wordOf(fetch_request_cache_entry_t& entry, uint8_t id) { return entry.words[id >> 5]; }
uint32_t bitOf(uint8_t id) { return 1u << (id & 31u); }

bool isEmpty(const fetch_request_cache_entry_t& entry) {
    for (uint32_t word : entry.words) {
        if (word != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

FetchRequestCache::FetchRequestCache() { entries_.max_load_factor(1.0f); }

bool FetchRequestCache::isCached(unsigned long long din, uint8_t id) const {
    const fetch_request_cache_entry_t* found = entry(din);
    // A lookup only: no entry is created for an unknown requester.
    return found != nullptr && (found->words[id >> 5] & bitOf(id)) != 0;
}

void FetchRequestCache::cache(unsigned long long din, uint8_t id) {
    // try_emplace leaves an existing entry's other bits as they are.
    fetch_request_cache_entry_t& slot = entries_.try_emplace(din, fetch_request_cache_entry_t{}).first->second;
    wordOf(slot, id) |= bitOf(id);
}

void FetchRequestCache::clear(unsigned long long din, uint8_t id) {
    auto found = entries_.find(din);
    if (found == entries_.end()) {
        return;
    }
    wordOf(found->second, id) &= ~bitOf(id);
    // Erasing here keeps entries holding no IDs out of the map.
    if (isEmpty(found->second)) {
        entries_.erase(found);
    }
}

const fetch_request_cache_entry_t* FetchRequestCache::entry(unsigned long long din) const {
    auto found = entries_.find(din);
    return found == entries_.end() ? nullptr : &found->second;
}
