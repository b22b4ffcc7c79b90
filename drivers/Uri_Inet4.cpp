#include "drivers/Uri_Inet4.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kScanLimit = 256;    // where the ':' is looked for
constexpr size_t kTextCapacity = 255;  // characters an address text can hold

// Decimal value of the service text; 0 when it does not start with a number or the number
// does not fit an int.
int decimalPort(const std::string& service) {
    errno = 0;
    long value = std::strtol(service.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return 0;
    }
    return static_cast<int>(value);
}

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;
constexpr long kMaxPort = 65535;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// Letters, digits and inner hyphens, 1 to 63 characters.
bool isLabel(const std::string& label) {
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

// Dot-separated labels (a final dot allowed). A name of digits and dots only is an address
// and must be a dotted quad: "1.2.3" or "256.1.1.1" is no host.
bool isHostText(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostName + 1) {
        return false;
    }
    if (std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; })) {
        in_addr address{};
        return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    }
    std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        if (!isLabel(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) {
            return false;
        }
        if (dot == std::string::npos) {
            return name.size() <= kMaxHostName;
        }
        start = dot + 1;
    }
}

// A service name as the services database spells them: starts with a letter.
bool isServiceName(const std::string& service) {
    return !service.empty() && std::isalpha(static_cast<unsigned char>(service.front())) != 0 &&
           std::all_of(service.begin(), service.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_'; });
}

}  // namespace

bool Uri_Inet4::isNumericService() const { return allDigits(service_); }

bool Uri_Inet4::isUsable() const {
    if (!valid_ || !isHostText(host_)) {
        return false;
    }
    if (!isNumericService()) {
        return isServiceName(service_);
    }
    errno = 0;
    long port = std::strtol(service_.c_str(), nullptr, 10);
    return errno != ERANGE && port <= kMaxPort;
}

Uri_Inet4::Uri_Inet4(const char* text) {
    if (text == nullptr) {
        return;
    }
    size_t scanned = strnlen(text, kScanLimit);
    const void* colon = std::memchr(text, ':', scanned);
    if (colon == nullptr || colon == text) {
        return;
    }
    size_t hostLength = static_cast<size_t>(static_cast<const char*>(colon) - text);
    size_t end = strnlen(text, kTextCapacity);
    size_t serviceLength = end > hostLength + 1 ? end - hostLength - 1 : 0;
    host_.assign(text, hostLength);
    service_.assign(text + hostLength + 1, serviceLength);
    port_ = decimalPort(service_);
    valid_ = true;
}
