// Fetch-all: lists every node of a network, including nodes this one never talked to. The
// request floods the network with a hop budget; each node answers the asker once and
// remembers the request for a while, so that it ignores it when it comes again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/Scheduler.h"

class Core;
class DME_FTC;

// The request (0x8016): answered, remembered and passed on with one hop less.
void processFetchAllRequest(Core& core, DME_FTC* m, unsigned long long origin);
// The answer (0x8017): listed by the asker (each node once), passed on by anyone else.
void processFetchAllResponse(Core& core, DME_FTC* m, unsigned long long origin);

// Set once the asker has heard nothing new for the fetch time-out. Shared by the waiting
// call and its timed event, which may outlive a wait given up early.
class FetchDone {
public:
    void set();
    bool isSet();
    // Waits until it is set or the span has passed; whether it is set.
    bool waitFor(std::chrono::milliseconds span);

private:
    std::mutex lock_;
    std::condition_variable signal_;
    bool done_ = false;
};

// Ends the asker's wait once no answer has come for its time-out; each answer restarts it.
class fetch_dins : public scheduler_interface {
public:
    fetch_dins(uint64_t timeout, std::shared_ptr<FetchDone> done);
    void onTimeout() override;

private:
    std::shared_ptr<FetchDone> done_;
};

// Forgets an answered request once the network has stopped passing it around.
class fetch_request_cache : public scheduler_interface {
public:
    fetch_request_cache(Core& core, unsigned long long requester, uint8_t id);
    void onTimeout() override;

private:
    Core& core_;
    unsigned long long requester_;
    uint8_t id_;
};
