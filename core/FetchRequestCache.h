// FetchRequestCache: the fetch-all requests this node has already answered, one bit per
// request ID for each requester, so a request that reaches it again by another path is
// answered and passed on only once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

// 256 bits, one per request ID: word = ID / 32, bit = ID % 32.
struct fetch_request_cache_entry_t {
    uint32_t words[8];
};

class FetchRequestCache {
public:
    FetchRequestCache();

    // Whether the ID is set for the requester; false when the requester has no entry.
    bool isCached(unsigned long long din, uint8_t id) const;
    // Creates the requester's entry when missing and sets the ID.
    void cache(unsigned long long din, uint8_t id);
    // Clears the ID; the entry goes with its last bit. Nothing happens without an entry.
    void clear(unsigned long long din, uint8_t id);

    // The requester's entry, or null when it has none.
    const fetch_request_cache_entry_t* entry(unsigned long long din) const;
    size_t size() const { return entries_.size(); }

private:
    std::unordered_map<unsigned long long, fetch_request_cache_entry_t> entries_;
};
