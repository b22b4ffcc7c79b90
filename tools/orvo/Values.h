// The values the command line carries: numbers and DINs, peer and mapping specifications, and
// the names of links, trust levels and discovery states; their CLI11 validators, so a bad
// value is a usage error; and the text forms the tool prints.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "api/orvo_types.h"

namespace orvo {
namespace cli {

// "DIN=HOST:PORT", or "HOST:PORT" for the node the command names.
struct PeerSpec {
    std::optional<unsigned long long> din;
    std::string address;
};

// "DIN=LINK:ADDRESS", the link by name or number.
struct MapSpec {
    unsigned long long din;
    link_t link;
    std::string address;
};

// A whole decimal number, or hexadecimal after "0x".
std::optional<unsigned long long> parseNumber(const std::string& text);
std::optional<PeerSpec> parsePeer(const std::string& text);
std::optional<MapSpec> parseMap(const std::string& text);
std::optional<link_t> parseLink(const std::string& text);
std::optional<accept_request_policy_t> parseAccept(const std::string& text);
std::optional<discovery_state_t> parseDiscovery(const std::string& text);
// Pairs of hexadecimal digits.
std::optional<std::string> parseHex(const std::string& text);

// Checks with one of the parsers above; "what" names the value in the error and the help.
template <typename T>
CLI::Validator validatorFor(std::optional<T> (*parse)(const std::string&), const std::string& what) {
    return CLI::Validator(
        [parse, what](std::string& value) { return parse(value) ? std::string() : "not " + what + ": " + value; }, "",
        what);
}

// The names the parsers accept, for the help texts.
const char* linkNames();
const char* acceptNames();
const char* discoveryNames();

// A DIN or SID as text: its user part when the temporal part is zero (how it is given on the
// command line), the whole number in hexadecimal otherwise.
std::string idText(unsigned long long id);
std::string linkText(link_t link);
std::string acceptText(accept_request_policy_t level);
std::string discoveryText(discovery_state_t state);

}  // namespace cli
}  // namespace orvo
