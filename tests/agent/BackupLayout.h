// BackupLayout: a backup's records decoded by the test itself, field by field at the offsets
// the record layout gives, so that tests can check what a backup holds and find the record
// number of each field to damage it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/RecordingDepot.h"

struct LayoutLink {
    uint32_t link;
    std::string address;
    bool operator==(const LayoutLink& o) const { return link == o.link && address == o.address; }
};

struct LayoutDdo {
    unsigned imageRecord;  // the payload size record follows it
    uint16_t typeset;
    uint64_t timestamp;
    uint32_t size;
    uint32_t writePosition;
    uint32_t reference;
    uint64_t origin;
    std::vector<uint8_t> payload;
    // Equal content, wherever it was stored.
    bool operator==(const LayoutDdo& o) const {
        return typeset == o.typeset && timestamp == o.timestamp && size == o.size && origin == o.origin &&
               payload == o.payload;
    }
};

struct LayoutNode {
    unsigned waitingCountRecord;
    uint64_t din;
    std::vector<uint16_t> channels;
    std::vector<LayoutDdo> waiting;
};

struct LayoutQueued {
    unsigned headerRecord;  // the payload size record follows it
    uint16_t typeset;
    uint64_t origin;
    uint64_t destination;
    uint64_t timestamp;
    uint32_t length;
    uint32_t reserved;
    uint16_t flags;
    std::vector<uint8_t> payload;
    bool operator==(const LayoutQueued& o) const {
        return typeset == o.typeset && origin == o.origin && destination == o.destination &&
               timestamp == o.timestamp && length == o.length && reserved == o.reserved && flags == o.flags &&
               payload == o.payload;
    }
};

struct BackupLayout {
    std::vector<uint8_t> status;  // 72 bytes
    std::vector<LayoutLink> drivers;
    unsigned poolCountRecord;
    std::vector<std::optional<LayoutLink>> pool;
    unsigned nodeCountRecord;
    std::vector<LayoutNode> nodes;
    unsigned queuedCountRecord;
    std::vector<LayoutQueued> queued;
    unsigned featureRecord;
    uint32_t features;

    // The node of that DIN; null when the backup has none.
    const LayoutNode* node(uint64_t din) const;
};

// Decodes records numbered from 0; nothing (with a test failure naming the record) when one
// is missing, has an unexpected size, or when records are left over at the end.
std::optional<BackupLayout> decodeBackup(const Records& records);

// Records with one replaced, or cut after the first count of them.
Records withRecord(Records records, unsigned index, std::vector<uint8_t> bytes);
Records firstRecords(const Records& records, unsigned count);
std::vector<uint8_t> le32(uint32_t value);
// Every record of a backup file, read through the file depot (nothing when it refuses it).
std::optional<Records> recordsOfFile(const std::string& path);
