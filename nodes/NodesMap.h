// NodesMap: the engine's registry of remote nodes. It owns one OrvoNode per known DIN, keeps
// the SID each node last reported, creates channels for addresses the application maps, and
// produces the node lists the facade returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "api/orvo_types.h"
#include "nodes/OrvoNode.h"
#include "runtime/Vector.h"

struct ChannelContext;
class ChannelPool;
class URI;

// One (node, channel) pair of the node map list.
struct node_map_entry_t {
    uint64_t din;
    // The DIN at the other end of the channel's sub-channel, else the node's own.
    uint64_t channel_din;
    link_t link;
    char address[256];  // empty for a channel created from a connection
    // Reached on its own sub-channel rather than through a mapped address.
    bool direct;
};

class NodesMap {
public:
    // The local status record is read for the local DIN, which the lists leave out.
    NodesMap(ChannelPool& pool, const node_info_t& localStatus);
    NodesMap(const NodesMap&) = delete;
    NodesMap& operator=(const NodesMap&) = delete;

    // 0 when added, ERROR_DIN_ALREADY_EXIST for a known DIN.
    int addNode(unsigned long long din);
    // Adds the node when new and gives it a channel to the address; 0.
    int addNode(unsigned long long din, URI* uri);
    // The key is accepted and not used.
    int addNode(unsigned long long din, URI* uri, const char* key);
    // Makes din reachable through the channels of via; ERROR_DIN_UNKNOWN when via is unknown.
    int mapToNode(unsigned long long din, unsigned long long via);
    // Closes the node's channels and forgets it: 1, or 0 for an unknown DIN.
    int remove(unsigned long long din);
    void removeAll();
    bool isKnown(unsigned long long din) const { return nodes_.count(din) != 0; }
    OrvoNode* getNode(unsigned long long din) const;
    size_t size() const { return nodes_.size(); }

    Vector<node_network_info_t> getNodesList() const;
    Vector<node_map_entry_t> getNodeMapList() const;
    void updateNodeSid(unsigned long long din, unsigned long long sid) { sids_[din] = sid; }
    unsigned long long getNodeSid(unsigned long long din) const;
    // Gives a node its definitive DIN; ERROR_DIN_UNKNOWN when old has no record.
    int changeNodeDin(unsigned long long oldDin, unsigned long long newDin);

    // Calls visit(OrvoNode&) for every node, in table order; visit must not add or remove nodes.
    template <class Visit>
    void forEachNode(Visit visit) const {
        for (const auto& entry : nodes_) {
            visit(*entry.second);
        }
    }

private:
    // A DIN is hashed by its low 32 bits.
    struct DinHash {
        size_t operator()(unsigned long long din) const { return static_cast<uint32_t>(din); }
    };

    bool isListed(unsigned long long din) const { return din != 0 && din != localStatus_.din; }
    OrvoNode& createNode(unsigned long long din);
    int addChannelTo(OrvoNode& node, const URI& uri);
    node_map_entry_t mapEntry(unsigned long long din, const ChannelContext& context) const;
    void renameConnections(OrvoNode& node, unsigned long long oldDin, unsigned long long newDin);

    ChannelPool& pool_;
    const node_info_t& localStatus_;
    std::unordered_map<unsigned long long, std::unique_ptr<OrvoNode>, DinHash> nodes_;
    std::unordered_map<unsigned long long, unsigned long long, DinHash> sids_;
};
