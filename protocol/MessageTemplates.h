// The message objects a frame decoder reuses frame after frame: one per message class,
// indexed by the class number that _getTypesetID gives for a typeset.
#pragma once

#include <array>
#include <memory>

#include "messages/DME.h"

using MessageTemplates = std::array<std::unique_ptr<DME>, DME_CLASS_COUNT>;

MessageTemplates createMessageTemplates();
