/*
 * Keeps one group's counters, built from the fact list held by the Systemx registry.
 * addStatisticFact records facts there, and reload copies this group's facts into fresh counters
 * at 0. The update methods then change the counters matched by code. A fact added after reload has
 * no counter until the next reload.
 */
#include "runtime/Monitor.h"

#include <limits>

#include "runtime/Systemx.h"

namespace {

int32_t clampCounter(int64_t value) {
    // An out-of-range result becomes 0 rather than saturating: a counter at 2,147,483,647
    // incremented by 1 reads 0.
    if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

// The first counter with the code, const or not; null when the code was not declared.
template <typename Counters>
auto firstCounter(Counters& statistics, syscode_t code) -> decltype(statistics.begin()) {
    for (auto it = statistics.begin(); it != statistics.end(); ++it) {
        if (it->code == code) {
            return it;
        }
    }
    return nullptr;
}

}  // namespace

Monitor::Monitor(sysgroup_t group) : group_(group), registry_(Systemx::Instance()) {}

syscode_t Monitor::addStatisticFact(syscode_t code, statmode_t mode) {
    Vector<Fact>& facts = registry_->getFacts();
    for (const Fact& fact : facts) {
        // A fact this group already declared with the same code is kept as is, so a second call
        // with another mode keeps the first mode.
        if (fact.group == group_ && fact.code == code) {
            return code;
        }
    }
    facts.push_back(Fact{group_, code, mode});
    return code;
}

int Monitor::reload() {
    statistics_.clear();
    for (const Fact& fact : registry_->getFacts()) {
        if (fact.group == group_) {
            statistics_.push_back(occurrence_t{fact.code, 0, fact.mode});
        }
    }
    return 1;
}

int Monitor::resetStatistics(long time) {
    resetTime_ = time;
    for (occurrence_t& counter : statistics_) {
        counter.value = 0;
    }
    return 1;
}

int32_t Monitor::getStatistic(syscode_t code) const {
    const occurrence_t* counter = firstCounter(statistics_, code);
    return counter != nullptr ? counter->value : 0;
}

void Monitor::setFact(syscode_t code, int32_t value) {
    for (occurrence_t& counter : statistics_) {
        if (counter.code == code) {
            counter.value = value;
        }
    }
}

void Monitor::incFact(syscode_t code, uint32_t n) { moveFirstCounter(code, n); }

void Monitor::sumFact(syscode_t code, int32_t n) { moveFirstCounter(code, n); }

// n is widened before negation, so every uint32 amount subtracts exactly. A counter at 5
// decremented by 7 gives -2, which clamps to 0.
void Monitor::decFact(syscode_t code, uint32_t n) { moveFirstCounter(code, -static_cast<int64_t>(n)); }

void Monitor::avgFact(syscode_t code, int32_t sample) {
    for (occurrence_t& counter : statistics_) {
        if (counter.code != code) {
            continue;
        }
        if (counter.value == 0) {
            counter.value = sample;
        } else {
            // The sum is taken in 64 bits so it cannot overflow: a value of 7 and a sample of 4
            // give 11 / 2 = 5.
            counter.value = static_cast<int32_t>((static_cast<int64_t>(counter.value) + sample) / 2);
        }
    }
}

void Monitor::moveFirstCounter(syscode_t code, int64_t delta) {
    if (occurrence_t* counter = firstCounter(statistics_, code)) {
        counter->value = clampCounter(counter->value + delta);
    }
}
