#include "core/FetchList.h"

namespace {

// Receivers start remembering a request a little after it left; the margin covers its way
// through the network.
constexpr uint64_t kMemoryMargin = 5000;

}  // namespace

void FetchList::begin(uint8_t requestId) {
    dins_.full_clear();
    requestId_ = requestId;
    collecting_ = true;
}

bool FetchList::answer(unsigned long long din, uint8_t requestId) {
    if (!collecting_ || requestId != requestId_) {
        return false;
    }
    for (unsigned long long listed : dins_) {
        if (listed == din) {
            return true;
        }
    }
    dins_.push_back(din);
    return true;
}

Vector<unsigned long long> FetchList::finish() {
    Vector<unsigned long long> result = dins_;
    dins_.full_clear();
    collecting_ = false;
    return result;
}

bool FetchList::usedRecently(uint8_t id, uint64_t now) const {
    // A clock that went back leaves the age unknown: counted as recent.
    return used_[id] && (now < usedAt_[id] || now - usedAt_[id] < REQUEST_MEMORY_MS + kMemoryMargin);
}

uint8_t FetchList::chooseRequestId(uint8_t preferred, uint64_t now) {
    uint8_t chosen = preferred;
    for (unsigned step = 0; step < used_.size(); ++step) {
        auto id = static_cast<uint8_t>(preferred + step);
        if (!usedRecently(id, now)) {
            chosen = id;
            break;
        }
        if (usedAt_[id] < usedAt_[chosen]) {
            chosen = id;
        }
    }
    used_[chosen] = true;
    usedAt_[chosen] = now;
    return chosen;
}
