#include "api/SetupFile.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "api/OrvoAPI.h"

namespace orvo {
namespace api {

namespace {

using json = nlohmann::json;

constexpr link_t kNoSuchLink = static_cast<link_t>(-1);

// A JSON number as an identifier: floats truncated, negative values taken modulo 2^64.
// A float no 64-bit integer can hold has no such reading.
std::optional<unsigned long long> readIdentifier(const json& value) {
    if (!value.is_number_float()) {
        return value.get<unsigned long long>();
    }
    double whole = std::trunc(value.get<double>());
    if (whole >= 0.0 && whole < 18446744073709551616.0) {
        return static_cast<unsigned long long>(whole);
    }
    if (whole < 0.0 && whole >= -9223372036854775808.0) {
        return static_cast<unsigned long long>(static_cast<long long>(whole));
    }
    return std::nullopt;
}

// A driver's "link": booleans give 0 or 1, floats are truncated; anything that is not a
// number throws the JSON library's type error. A value no link_t can hold names no link,
// which the driver table refuses (never truncated into a real one).
link_t readLink(const json& value) {
    long long link;
    if (value.is_number_float()) {
        double whole = std::trunc(value.get<double>());
        if (!(whole >= INT32_MIN && whole <= INT32_MAX)) {
            return kNoSuchLink;
        }
        link = static_cast<long long>(whole);
    } else if (value.is_number_unsigned() && value.get<unsigned long long>() > INT32_MAX) {
        return kNoSuchLink;
    } else {
        link = value.get<long long>();
    }
    return link >= INT32_MIN && link <= INT32_MAX ? static_cast<link_t>(link) : kNoSuchLink;
}

// The file's text, or nothing when it cannot be read (a directory, a read error). An empty
// file reads as nothing too; it would not parse either.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();  // a read error sets failbit here instead of throwing
    if (text.fail() || file.bad()) {
        return std::nullopt;
    }
    return text.str();
}

bool hasShape(const json& doc) {
    return doc.is_object() && doc.contains("sid") && doc["sid"].is_number() && doc.contains("din") &&
           doc["din"].is_number() && doc.contains("drivers") && doc["drivers"].is_array();
}

// Appends the usable entries in order, up to the first entry of the wrong type.
void readDrivers(const json& entries, SetupFile& setup) {
    for (const json& entry : entries) {
        if (!entry.is_object() || !entry.contains("link") || !entry.contains("uri")) {
            continue;
        }
        try {
            link_t link = readLink(entry["link"]);
            setup.drivers.push_back({link, entry["uri"].get<std::string>()});
        } catch (const json::type_error& error) {
            setup.entryError = error.what();
            return;
        }
    }
}

}  // namespace

SetupFile readSetupFile(const std::string& path) {
    SetupFile setup;
    std::optional<std::string> text = readWholeFile(path);
    json doc = text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
    if (doc.is_discarded()) {
        setup.code = ERROR_UNKNOWN;
        return setup;
    }
    std::optional<unsigned long long> sid = hasShape(doc) ? readIdentifier(doc["sid"]) : std::nullopt;
    std::optional<unsigned long long> din = hasShape(doc) ? readIdentifier(doc["din"]) : std::nullopt;
    if (!sid || !din) {
        setup.code = ERROR_INVALID_DME;
        return setup;
    }
    setup.sid = *sid;
    setup.din = *din;
    readDrivers(doc["drivers"], setup);
    return setup;
}

orvo_error_t applySetupFile(OrvoAPI& api, const SetupFile& setup) {
    orvo_error_t code = api.doInit(setup.sid, setup.din);
    for (size_t i = 0; code == ERROR_NONE && i < setup.drivers.size(); ++i) {
        code = api.enableDriver(setup.drivers[i].link, setup.drivers[i].uri.c_str());
    }
    return code;
}

}  // namespace api
}  // namespace orvo
