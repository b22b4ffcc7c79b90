/*
 * Registers remote nodes by DIN, each an owned OrvoNode holding indices into the shared
 * ChannelPool, alongside a separate DIN-to-SID table. A channel is created in the pool when an
 * address is mapped, and it is shared by index when a node is reached through another node, so one
 * pool entry can belong to several nodes. Renaming moves a record to its new key and renames the
 * connections that named the old DIN. The lists leave out DIN 0 and the local DIN, which is read
 * from the status record at each call.
 */
#include "nodes/NodesMap.h"

#include <cstring>

#include "drivers/URI.h"
#include "protocol/ChannelPool.h"

NodesMap::NodesMap(ChannelPool& pool, const node_info_t& localStatus) : pool_(pool), localStatus_(localStatus) {
    // Tables grow once the average load passes one entry per bucket.
    nodes_.max_load_factor(1.0f);
    sids_.max_load_factor(1.0f);
}

OrvoNode* NodesMap::getNode(unsigned long long din) const {
    auto found = nodes_.find(din);
    return found != nodes_.end() ? found->second.get() : nullptr;
}

unsigned long long NodesMap::getNodeSid(unsigned long long din) const {
    auto found = sids_.find(din);
    // Returns 0 for a DIN that never reported a SID.
    return found != sids_.end() ? found->second : 0;
}

OrvoNode& NodesMap::createNode(unsigned long long din) {
    // operator[] inserts a slot or reuses an existing one, so a record already under that DIN is
    // replaced by a fresh one.
    auto& slot = nodes_[din];
    slot = std::make_unique<OrvoNode>(din, pool_);
    return *slot;
}

int NodesMap::addNode(unsigned long long din) { return addNode(din, nullptr, nullptr); }

int NodesMap::addNode(unsigned long long din, URI* uri) { return addNode(din, uri, nullptr); }

int NodesMap::addNode(unsigned long long din, URI* uri, const char*) {
    OrvoNode* node = getNode(din);
    // Without an address a known DIN is an error; with one, the known node gains a channel.
    if (node != nullptr && uri == nullptr) {
        return ERROR_DIN_ALREADY_EXIST;
    }
    if (node == nullptr) {
        node = &createNode(din);
    }
    // A known node gets the new channel in its list too: a context no node refers to could
    // never be chosen for sending.
    return uri != nullptr ? addChannelTo(*node, *uri) : ERROR_NONE;
}

int NodesMap::addChannelTo(OrvoNode& node, const URI& uri) {
    auto context = std::make_unique<ChannelContext>(uri.getLink(), uri);
    // Marks a channel built from a mapped address, so that mapEntry reports its address text.
    context->openMarker = 1;
    int index = pool_.append(std::move(context));
    if (index < 0) {
        return ERROR_CANNOT_MAP_NODE;
    }
    node.addChannel(static_cast<uint16_t>(index));
    return ERROR_NONE;
}

int NodesMap::mapToNode(unsigned long long din, unsigned long long via) {
    if (din == via) {
        return ERROR_NONE;
    }
    const OrvoNode* relay = getNode(via);
    if (relay == nullptr) {
        return ERROR_DIN_UNKNOWN;
    }
    OrvoNode* node = getNode(din);
    if (node == nullptr) {
        node = &createNode(din);
    }
    // Only the indices are copied, so both nodes share the pool entries of via, and channels that
    // via gains later are not added.
    for (uint16_t index : relay->getChannels()) {
        node->addChannel(index);
    }
    return ERROR_NONE;
}

int NodesMap::remove(unsigned long long din) {
    auto found = nodes_.find(din);
    if (found == nodes_.end()) {
        return 0;
    }
    // Asks the node to drop its channels before its record is destroyed.
    found->second->removeAllChannels();
    nodes_.erase(found);
    return 1;
}

void NodesMap::removeAll() {
    for (auto& entry : nodes_) {
        entry.second->removeAllChannels();
    }
    nodes_.clear();
}

Vector<node_network_info_t> NodesMap::getNodesList() const {
    Vector<node_network_info_t> list;
    // Reserves room for all nodes, although DIN 0 and the local DIN are left out.
    list.reserve(static_cast<uint32_t>(nodes_.size()));
    for (const auto& entry : nodes_) {
        if (isListed(entry.first)) {
            list.push_back(node_network_info_t{getNodeSid(entry.first), entry.first});
        }
    }
    return list;
}

namespace {

bool sameEntry(const node_map_entry_t& a, const node_map_entry_t& b) {
    return a.din == b.din && a.channel_din == b.channel_din && a.link == b.link &&
           std::memcmp(a.address, b.address, sizeof(a.address)) == 0 && a.direct == b.direct;
}

bool contains(const Vector<node_map_entry_t>& list, const node_map_entry_t& entry) {
    for (const node_map_entry_t& listed : list) {
        if (sameEntry(listed, entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Vector<node_map_entry_t> NodesMap::getNodeMapList() const {
    Vector<node_map_entry_t> list;
    for (const auto& entry : nodes_) {
        if (!isListed(entry.first) || entry.second == nullptr) {
            continue;
        }
        for (uint16_t index : entry.second->getChannels()) {
            const ChannelContext* context = pool_.get(index);
            if (context == nullptr) {
                continue;
            }
            node_map_entry_t mapped = mapEntry(entry.first, *context);
            // Several channel indices of one node can yield identical entries, and only the first
            // is kept; the search is linear for each entry.
            if (!contains(list, mapped)) {
                list.push_back(mapped);
            }
        }
    }
    return list;
}

node_map_entry_t NodesMap::mapEntry(unsigned long long din, const ChannelContext& context) const {
    node_map_entry_t entry{};  // zero-filled, so addresses compare over all their characters
    const sub_channel_address_t* sub = context.subAddress.get();
    entry.din = din;
    entry.channel_din = sub != nullptr ? sub->din : din;
    entry.link = context.link;
    if (context.openMarker != 0) {
        const char* text = context.address.getAddress();
        // At most 255 characters are copied, so the zero-filled last byte still terminates the
        // address.
        std::memcpy(entry.address, text, strnlen(text, sizeof(entry.address) - 1));
    }
    // Direct only when the sub-channel leads to this node and no address was mapped: a node
    // reached through neighbour 3 gets channel_din 3 and direct false.
    entry.direct = sub != nullptr && sub->din == din && entry.address[0] == '\0';
    return entry;
}

int NodesMap::changeNodeDin(unsigned long long oldDin, unsigned long long newDin) {
    if (oldDin == newDin) {
        return ERROR_NONE;
    }
    auto found = nodes_.find(oldDin);
    if (found == nodes_.end()) {
        return ERROR_DIN_UNKNOWN;
    }
    // The record is moved out first, because erase would otherwise destroy it.
    std::unique_ptr<OrvoNode> node = std::move(found->second);
    nodes_.erase(found);
    node->setDin(newDin);
    renameConnections(*node, oldDin, newDin);
    // Creates an empty slot when newDin is new; otherwise the existing record is folded into the
    // moved one, which then takes the slot.
    std::unique_ptr<OrvoNode>& slot = nodes_[newDin];
    if (slot != nullptr) {
        // The record it replaces hands over what it holds rather than losing it.
        node->adopt(*slot);
    }
    slot = std::move(node);
    return ERROR_NONE;
}

// The node's connections name it by its new DIN from then on, so that what arrives on them
// (its own messages and those it relays) is credited to the node as it is now known: a member
// renamed when it joined a network stays the neighbour that routes lead through. A node first
// known by the temporary DIN 0 has only its first such connection renamed, with its frame
// protocol started afresh.
void NodesMap::renameConnections(OrvoNode& node, unsigned long long oldDin, unsigned long long newDin) {
    for (uint16_t index : node.getChannels()) {
        ChannelContext* context = pool_.get(index);
        // Only connections whose sub-channel names the old DIN are renamed; shared channels
        // leading to other nodes keep their DIN.
        if (context == nullptr || context->subAddress == nullptr || context->subAddress->din != oldDin) {
            continue;
        }
        const sub_channel_address_t& old = *context->subAddress;
        // A new sub-channel address is built with the new DIN and the same driver and sub-channel.
        context->subAddress =
            std::make_unique<sub_channel_address_t>(sub_channel_address_t{newDin, old.driver_id, old.sub});
        if (context->protocol != nullptr) {
            context->protocol->setNodeDin(newDin);
            if (oldDin == 0) {
                context->protocol->protocolInit();
            }
        }
        if (oldDin == 0) {
            return;
        }
    }
}
