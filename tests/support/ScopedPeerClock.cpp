/*
 * Installs itself as the peer clock for its lifetime, then reinstalls the clock it replaced.
 */
#include "support/ScopedPeerClock.h"

ScopedPeerClock::ScopedPeerClock(uint64_t baseMillis) : base_(baseMillis), previous_(PeerClock::install(this)) {}

ScopedPeerClock::~ScopedPeerClock() { PeerClock::install(previous_); }
