#include "drivers/Uri_Inet4.h"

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

}  // namespace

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
