/*
 * Builds the per-decoder set of reusable message objects. Each listed class id gets a fresh object
 * of its own class, and any slot not assigned here stays null.
 */
#include "protocol/MessageTemplates.h"

#include "messages/DME_ACK.h"
#include "messages/DME_ATS.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_FTC.h"
#include "messages/DME_LCK.h"
#include "messages/DME_LCT.h"
#include "messages/DME_NET.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"

// Every call builds new objects, so each protocol instance gets its own templates.
MessageTemplates createMessageTemplates() {
    MessageTemplates templates;
    templates[DME_ID_USR] = std::make_unique<DME_USR>();
    templates[DME_ID_ATS] = std::make_unique<DME_ATS>();
    templates[DME_ID_DSR] = std::make_unique<DME_DSR>();
    templates[DME_ID_LCT] = std::make_unique<DME_LCT>();
    templates[DME_ID_NET] = std::make_unique<DME_NET>();
    templates[DME_ID_LCK] = std::make_unique<DME_LCK>();
    templates[DME_ID_DPF] = std::make_unique<DME_DPF>(0);
    templates[DME_ID_STREAM] = std::make_unique<DME_STREAM>();
    templates[DME_ID_SYS] = std::make_unique<DME_SYS>();
    templates[DME_ID_ACK] = std::make_unique<DME_ACK>();
    templates[DME_ID_FTC] = std::make_unique<DME_FTC>(0, 0);
    return templates;
}
