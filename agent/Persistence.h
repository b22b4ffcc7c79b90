// Persistence: the node's whole working state as its backup records hold it: taken from the
// engine, written to a depot, read back with every record checked, and put back into the
// engine only when the whole backup is sound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/IDepot.h"
#include "api/orvo_types.h"
#include "messages/DDO.h"
#include "messages/DME_USR.h"

class Core;

namespace persistence {

// Bounds of a sound backup, checked before anything is allocated for what a record announces.
constexpr uint32_t MAX_DRIVERS = 1024;
constexpr uint32_t MAX_NODES = 1u << 20;
// Waiting and queued data objects together, and their payload bytes together.
constexpr uint32_t MAX_OBJECTS = 1u << 22;
constexpr uint64_t MAX_PAYLOAD_BYTES = uint64_t{4} << 30;

constexpr unsigned URI_FIELD_SIZE = 256;
constexpr unsigned DRIVER_RECORD_SIZE = 4 + URI_FIELD_SIZE;
constexpr unsigned DDO_IMAGE_SIZE = 40;

// A driver, or a channel in use: its link kind and address text.
struct SavedLink {
    link_t link;
    std::string address;
};

struct SavedNode {
    uint64_t din;
    std::vector<uint16_t> channels;  // pool entry numbers as saved
    std::vector<DDO> waiting;        // oldest first
};

struct SavedState {
    node_info_t status{};
    std::vector<SavedLink> drivers;
    std::vector<std::optional<SavedLink>> pool;  // nothing for an entry not in use
    std::vector<SavedNode> nodes;
    std::vector<std::unique_ptr<DME_USR>> queued;  // in queue order
    uint32_t featureMask = 1;
};

// The 40-byte image of a data object as a 32-bit processor lays it out: typeset at 0,
// timestamp at 8, payload size at 16, write position at 20, payload reference at 24, origin
// at 32. The reference is written as 0: no address of this process means anything to another.
void encodeDdoImage(const DDO& ddo, uint8_t out[DDO_IMAGE_SIZE]);

// Writes the records from number 0 on; false at the first write the depot refuses, after
// which nothing more is written.
bool writeState(const SavedState& state, IDepot& depot);
// Reads and checks every record; nothing (with the reason) when one is missing, has the
// wrong size or holds a value no sound backup has.
std::optional<SavedState> readState(IDepot& depot, std::string& reason);

// A copy of the engine's state, taken under its lock. The record of DIN 0 (a connecting node
// known only by a temporary identity) is left out.
SavedState captureState(Core& core);
// Whether the engine's state may be replaced: not while it runs or its threads exist.
bool engineAtRest(const Core& core);
// Puts a read state into the engine: all of it, or (with the reason) nothing.
bool applyState(Core& core, SavedState& state, std::string& reason);

}  // namespace persistence
