// SentFrame: what stays with a frame handed to a driver until it has been written: the
// message itself when the engine owns it (a queued message, which goes back to the send queue
// should its connection fail first), or nothing for a message its sender kept.
#pragma once

#include <memory>

#include "drivers/OutgoingFrame.h"
#include "messages/DME.h"

struct SentFrame : OutgoingFrame {
    explicit SentFrame(std::unique_ptr<DME> owned) : message(std::move(owned)) {}
    std::unique_ptr<DME> message;
};
