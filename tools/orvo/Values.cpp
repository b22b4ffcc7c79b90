/*
 * Converts command-line text into numbers, links, trust levels, discovery states, peer and mapping
 * specifications and raw bytes, and turns values back into printable text. Each named kind has one
 * table of name and value pairs; parseNamed reads a table forward, from a name or a bounded
 * number, and nameOf reads it back, falling back to decimal. Every parser reports bad input as an
 * empty optional rather than throwing, which lets validatorFor turn it into a usage error.
 */
#include "Values.h"

#include <cctype>
#include <cstdio>

namespace orvo {
namespace cli {

namespace {

struct Name {
    const char* name;
    unsigned value;
};

constexpr Name kLinks[] = {{"none", _LINK_NONE}, {"orvo", _LINK_ORVO},     {"inet4", _LINK_INET4},
                           {"lora", _LINK_LORA}, {"ble", _LINK_BLE},       {"mqtt5", _LINK_MQTT5},
                           {"uart", _LINK_UART}, {"zigbee", _LINK_ZIGBEE}, {"raw", _LINK_RAW}};
constexpr Name kAcceptLevels[] = {{"none", trust_none},
                                  {"mapped", trust_mapped_only},
                                  {"mapped-network", trust_mapped_and_same_network},
                                  {"mapped-routed", trust_mapped_and_routed},
                                  {"mapped-routed-network", trust_mapped_and_routed_and_same_network},
                                  {"all", trust_all}};
constexpr Name kDiscoveryStates[] = {{"off", discovery_off},
                                     {"sender", discovery_sender_only},
                                     {"receiver", discovery_receiver_only},
                                     {"full", discovery_full}};

// Selects the low 48 bits, the temporal part of a DIN or SID; idText treats the bits above them as
// the user part.
constexpr unsigned long long kTemporalMask = (1ull << 48) - 1;

// A name of the table, or a number up to the largest value allowed.
template <size_t N>
std::optional<unsigned> parseNamed(const Name (&table)[N], const std::string& text, unsigned largest) {
    // Names are tried before numbers, so "lora" gives its table value and "3" gives 3 only while 3
    // is no more than `largest`.
    for (const Name& entry : table) {
        if (text == entry.name) {
            return entry.value;
        }
    }
    std::optional<unsigned long long> number = parseNumber(text);
    if (number && *number <= largest) {
        return static_cast<unsigned>(*number);
    }
    return std::nullopt;
}

template <size_t N>
std::string nameOf(const Name (&table)[N], unsigned value) {
    // The first entry with the value wins; a value with no name, such as a mask outside the table,
    // prints as its decimal number.
    for (const Name& entry : table) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return std::to_string(value);
}

// "HOST:PORT" with both parts present.
bool isHostAndPort(const std::string& text) {
    // The last colon is the split, so "::1:80" has host "::1" and port "80"; an empty host (":80")
    // or an empty port ("host:") fails. The port is not checked to be numeric.
    size_t colon = text.rfind(':');
    return colon != std::string::npos && colon > 0 && colon + 1 < text.size();
}

int hexDigit(char c) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
        return c - '0';
    }
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Returns -1 for anything that is not a hexadecimal digit, which both callers treat as a
    // rejection.
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

}  // namespace

std::optional<unsigned long long> parseNumber(const std::string& text) {
    // "0x" alone is not taken as hex: it is read as decimal and fails on the "x". Empty text,
    // signs and spaces are rejected too.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned base = hex ? 16 : 10;
    size_t start = hex ? 2 : 0;
    if (text.size() <= start) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        int digit = hexDigit(text[i]);
        // Rejects the digit before multiplying when the result would pass 2^64-1. Letters a-f also
        // fail here in base 10, since their values reach 10 or more.
        if (digit < 0 || static_cast<unsigned>(digit) >= base || value > (~0ull - digit) / base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

std::optional<PeerSpec> parsePeer(const std::string& text) {
    size_t equals = text.find('=');
    PeerSpec peer;
    // Splits at the first '=': "7=host:1" gives DIN 7 and address "host:1"; without '=' the DIN
    // stays empty.
    peer.address = equals == std::string::npos ? text : text.substr(equals + 1);
    if (equals != std::string::npos) {
        peer.din = parseNumber(text.substr(0, equals));
        if (!peer.din) {
            return std::nullopt;
        }
    }
    return isHostAndPort(peer.address) ? std::optional<PeerSpec>(peer) : std::nullopt;
}

std::optional<MapSpec> parseMap(const std::string& text) {
    size_t equals = text.find('=');
    size_t colon = text.find(':', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || colon == std::string::npos || colon + 1 >= text.size()) {
        return std::nullopt;
    }
    std::optional<unsigned long long> din = parseNumber(text.substr(0, equals));
    std::optional<link_t> link = parseLink(text.substr(equals + 1, colon - equals - 1));
    if (!din || !link) {
        return std::nullopt;
    }
    return MapSpec{*din, *link, text.substr(colon + 1)};
}

std::optional<link_t> parseLink(const std::string& text) {
    std::optional<unsigned> value = parseNamed(kLinks, text, MAX_LINKS - 1);
    return value ? std::optional<link_t>(static_cast<link_t>(*value)) : std::nullopt;
}

std::optional<accept_request_policy_t> parseAccept(const std::string& text) {
    // Any number from 0 to 255 is allowed here as a bit mask, not only the listed levels.
    std::optional<unsigned> value = parseNamed(kAcceptLevels, text, 255);
    return value ? std::optional<accept_request_policy_t>(static_cast<accept_request_policy_t>(*value)) : std::nullopt;
}

std::optional<discovery_state_t> parseDiscovery(const std::string& text) {
    std::optional<unsigned> value = parseNamed(kDiscoveryStates, text, discovery_full);
    return value ? std::optional<discovery_state_t>(static_cast<discovery_state_t>(*value)) : std::nullopt;
}

std::optional<std::string> parseHex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Each pair is high digit first: "0aFF" gives the bytes 0x0a and 0xff.
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

const char* linkNames() { return "none, orvo, inet4, lora, ble, mqtt5, uart, zigbee, raw or 0-9"; }

const char* acceptNames() {
    return "none, mapped, mapped-network, mapped-routed, mapped-routed-network, all, or a bit mask 0-255 "
           "(1 mapped, 2 same network, 4 routed)";
}

const char* discoveryNames() { return "off, sender, receiver, full or 0-3"; }

std::string idText(unsigned long long id) {
    if ((id & kTemporalMask) == 0) {
        // A DIN given as 65534 on the command line is 65534 << 48, which prints back as "65534".
        return std::to_string(id >> 48);
    }
    // 24 bytes hold the 18 characters of "0x" and sixteen hex digits, plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", id);
    return text;
}

std::string linkText(link_t link) { return nameOf(kLinks, static_cast<unsigned>(link)); }

std::string acceptText(accept_request_policy_t level) { return nameOf(kAcceptLevels, level); }

std::string discoveryText(discovery_state_t state) { return nameOf(kDiscoveryStates, state); }

}  // namespace cli
}  // namespace orvo
