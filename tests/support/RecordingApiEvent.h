// RecordingApiEvent: an application event handler for tests that records every event as a
// line ("ddoReceived 4 256 <origin>"); engine threads may raise events while a test reads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/IOrvoApiEvent.h"

class RecordingApiEvent : public IOrvoApiEvent {
public:
    void dinAccepted(unsigned long long din) override;
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override;
    void frisbeeReceived(unsigned long long din) override;
    void nodeStateReceived(unsigned long long din) override;
    void atsSyncCompleted(unsigned long long din) override;
    void frisbeeDperfCompleted(unsigned long long din, unsigned int first, unsigned int second) override;
    void networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) override;
    void nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) override;
    void streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) override;

    std::vector<std::string> lines() const;
    // Number of recorded lines that start with prefix.
    size_t count(const std::string& prefix) const;
    // Runs before a line is recorded, on the thread that raised the event.
    void onEvent(std::function<void(const std::string&)> hook);

private:
    void record(std::string line);

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> hook_;
};
