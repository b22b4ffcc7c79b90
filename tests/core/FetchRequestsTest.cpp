// The engine's side of fetch-all: the cache of answered requests (one bit per request ID
// and requester), the asker's list and its choice of request IDs, and the request builder.
#include <gtest/gtest.h>

#include "core/FetchList.h"
#include "core/FetchRequestCache.h"
#include "messages/DME_FTC.h"
#include "support/EngineNode.h"

namespace {

constexpr unsigned long long kRequester = 0x0003000000000042ull;

std::vector<unsigned long long> listed(const Vector<unsigned long long>& dins) {
    return std::vector<unsigned long long>(dins.begin(), dins.end());
}

}  // namespace

// Each ID sets one bit in eight 32-bit words, word id / 32 and bit id % 32: 200 gives word 6 (6 ×
// 32 = 192) and bit 200 − 192 = 8, and 255 gives word 7, bit 31.
TEST(FetchRequestCache, EachIdHasItsOwnBit) {
    struct Case {
        uint8_t id;
        int word;
        uint32_t bit;
    };
    const Case cases[] = {{0, 0, 1u}, {31, 0, 1u << 31}, {32, 1, 1u}, {200, 6, 1u << 8}, {255, 7, 1u << 31}};
    for (const Case& c : cases) {
        FetchRequestCache cache;
        cache.cache(kRequester, c.id);
        const fetch_request_cache_entry_t* entry = cache.entry(kRequester);
        ASSERT_NE(entry, nullptr);
        // All eight words are checked, so a stray bit in any other word shows up.
        for (int word = 0; word < 8; ++word) {
            EXPECT_EQ(entry->words[word], word == c.word ? c.bit : 0u) << int(c.id) << " word " << word;
        }
        EXPECT_TRUE(cache.isCached(kRequester, c.id));
        // For 255 the cast wraps the neighbour to 0, which a fresh cache also leaves unset.
        EXPECT_FALSE(cache.isCached(kRequester, static_cast<uint8_t>(c.id + 1)));
        EXPECT_FALSE(cache.isCached(kRequester + 1, c.id));
    }
}

// A requester's entry goes only when its last bit is cleared; size counts entries, one per
// requester.
TEST(FetchRequestCache, EntryLastsAsLongAsOneOfItsBits) {
    FetchRequestCache cache;
    cache.clear(kRequester, 200);  // no entry: nothing happens
    EXPECT_EQ(cache.size(), 0u);

    cache.cache(kRequester, 200);
    cache.cache(kRequester, 17);
    cache.cache(kRequester + 1, 200);
    // Clearing a bit touches only that requester: the other requester's bit for the same ID stays.
    cache.clear(kRequester, 200);
    EXPECT_FALSE(cache.isCached(kRequester, 200));
    EXPECT_TRUE(cache.isCached(kRequester, 17));
    EXPECT_TRUE(cache.isCached(kRequester + 1, 200));
    cache.clear(kRequester, 99);  // a bit that was never set
    EXPECT_TRUE(cache.isCached(kRequester, 17));

    // With its last bit gone the entry is removed, leaving only the other requester's entry.
    cache.clear(kRequester, 17);
    EXPECT_EQ(cache.entry(kRequester), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

// Answers count only for the ID given to begin and only until finish; a repeated answerer is
// accepted again but listed once, in first-answer order.
TEST(FetchList, ListsAnswersToTheRunningRequestOnceInOrder) {
    FetchList list;
    EXPECT_FALSE(list.answer(1, 5)) << "nothing is collecting yet";
    list.begin(5);
    EXPECT_TRUE(list.answer(3, 5));
    EXPECT_TRUE(list.answer(1, 5));
    EXPECT_TRUE(list.answer(3, 5));
    EXPECT_FALSE(list.answer(2, 6));
    EXPECT_EQ(listed(list.finish()), (std::vector<unsigned long long>{3, 1}));
    EXPECT_FALSE(list.collecting());
    EXPECT_FALSE(list.answer(4, 5));
    list.begin(6);
    EXPECT_TRUE(listed(list.finish()).empty());
}

// The preferred ID is taken unless it was used within the memory; otherwise the next ID up is
// tried. At 1001, 250 was used at 1000, so 251 comes back.
TEST(FetchList, RequestIdsAreNotReusedWhileTheNetworkRemembersThem) {
    // Five seconds past the memory, so the use at 1000 is surely forgotten.
    const uint64_t memory = FetchList::REQUEST_MEMORY_MS + 5000;
    FetchList list;
    EXPECT_EQ(list.chooseRequestId(250, 1000), 250);
    EXPECT_EQ(list.chooseRequestId(250, 1001), 251);
    EXPECT_EQ(list.chooseRequestId(255, 1002), 255);
    EXPECT_EQ(list.chooseRequestId(255, 1003), 0) << "wraps round";
    EXPECT_EQ(list.chooseRequestId(250, 1000 + memory), 250) << "forgotten by now";
    // Every ID used within the memory: the one used longest ago is taken.
    FetchList busy;
    // ID 77 is used at 5000 and every other ID at 5001 + id, so 77 is the oldest.
    for (unsigned id = 0; id < 256; ++id) {
        busy.chooseRequestId(static_cast<uint8_t>(id), 5000 + (id == 77 ? 0 : 1 + id));
    }
    EXPECT_EQ(busy.chooseRequestId(3, 6000), 77);
    // 77 was just reused at 6000; now ID 0, used at 5001, is the oldest.
    EXPECT_EQ(busy.chooseRequestId(3, 6001), 0);
}

// The cases expect the number in bits 48 and up when any is set, and otherwise the bits below 44.
TEST(FetchRequests, RequestCarriesTheNetworkAsAPlainNumber) {
    struct Case {
        unsigned long long sid, carried;
    };
    const Case cases[] = {
        {3ull << 48, 3},
        {(3ull << 48) | 0x5A5A5, 3},
        {0x5A5A5, 0x5A5A5},
        {(0xFull << 44) | 0x123, 0x123},  // bits 44..47 are not part of it
    };
    EngineNode node;
    ASSERT_TRUE(node.ready);
    constexpr unsigned long long kPeer = 7ull << 48;
    RawPeer peer = node.mapListeningPeer(kPeer);
    // Only the first request opens the connection; later requests come on the same one, so accept
    // and header are read once.
    bool open = false;
    uint8_t id = 40;
    for (const Case& c : cases) {
        node.agent.sendFetchRQ(kPeer, c.sid, id);
        if (!open) {
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(peer.receiveHeader().has_value());
            open = true;
        }
        ReceivedFrame frame = peer.receiveFrame();
        ASSERT_NE(frame.message, nullptr);
        const auto& request = static_cast<const DME_FTC&>(*frame.message);
        EXPECT_EQ(request.getTypeset(), 0x8016);
        EXPECT_EQ(request.getSid(), c.carried) << c.sid;
        EXPECT_EQ(request.getRequester(), node.din());
        EXPECT_EQ(request.getOrigin(), node.din());
        EXPECT_EQ(request.getDestinationDin(), kPeer);
        EXPECT_EQ(request.getTtl(), 5);
        // The ID goes up by one per case (40, 41, …), so each reply is matched to its request.
        EXPECT_EQ(request.getRequestId(), id++);
    }
}
