// drv_Inet4: the IPv4 link driver. Channels are TCP connections on up to 20 sub-channel
// slots; discovery beacons are 255-byte UDP broadcasts to port 9999 of the host's /24.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>

#include "drivers/IDriver.h"
#include "drivers/SocketHandle.h"

class IDriverEvent;
class Uri_Inet4;

class drv_Inet4 : public IDriver {
public:
    static constexpr int kMaxSubs = 20;
    static constexpr int kMtu = 1416;
    static constexpr uint16_t kDiscoveryPort = 9999;
    static constexpr int kBeaconSize = 255;

    drv_Inet4(IDriverEvent* handler, int identifier);

    int init(URI* uri) override;
    int enable() override;
    int disable() override;
    int run() override;
    bool is_active() override { return state_ == kEnabled; }
    bool is_opened() override { return open_sub_count_ > 0; }
    link_t get_link() override { return _LINK_INET4; }
    int get_mtu() override { return kMtu; }
    int get_status() override { return 0; }
    int get_max_subs() override { return kMaxSubs; }
    int open_sub(const URI* remote, int& sub) override;
    int close_sub(int sub) override;
    bool check_sub_closed_connection(int sub) override;
    int read(int sub, unsigned char* buffer, int max) override;
    int write(int sub, const unsigned char* data, int length) override;
    int flush(int sub, int count) override;
    int rx_data_ready(int sub) override;
    int check_discovery_beacon(char* buffer) override;
    int send_discovery_beacon(const char* buffer, unsigned length) override;

    int getIdentifier() const { return identifier_; }
    // Where beacons go (network byte order); 0 until init has seen a dotted host address.
    in_addr_t getBroadcastAddress() const { return broadcast_address_; }

private:
    enum State : int { kCreated = 0, kInitialised = 1, kEnabled = 2, kDisabled = 3 };

    struct SubChannel {
        SocketFd socket;
        bool incoming = false;
        uint32_t pending = 0;
        bool free = true;
    };

    // Lowest free slot; slots are handed out only while enabled.
    int getFreeSubIndex() const;
    static bool isValidSub(int sub) { return sub >= 0 && sub < kMaxSubs; }
    // The entry of a sub-channel in use; null for a bad index or a free slot.
    const SubChannel* usedSub(int sub) const;

    void releaseSockets();
    void openBeaconSockets(const Uri_Inet4& address);
    bool openListeningSocket(const Uri_Inet4& address);
    void closeAllSubs();
    void takeSub(int sub, SocketFd connection, bool incoming);
    void acceptPending();
    void dropClosedSubs();

    int state_ = kCreated;
    int open_sub_count_ = 0;
    int identifier_;
    in_addr_t broadcast_address_ = 0;
    SocketFd beacon_send_;
    SocketFd beacon_receive_;
    SocketFd listening_;
    AddrInfoPtr listening_address_;
    IDriverEvent* handler_;
    std::array<SubChannel, kMaxSubs> subs_;
};
