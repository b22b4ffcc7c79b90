// The wrapper's combined version text, formatted into its fixed info buffer. Header-only so
// the test hooks can feed it texts longer than the library's own.
#pragma once

#include <cstdio>

namespace orvo {
namespace bindings {

// "Version: %s | Build: %s", cut to the buffer (255 characters and the terminator); a null
// text reads "UNKNOWN".
inline const char* formatInfos(char (&buffer)[256], const char* version, const char* build) {
    std::snprintf(buffer, sizeof buffer, "Version: %s | Build: %s", version != nullptr ? version : "UNKNOWN",
                  build != nullptr ? build : "UNKNOWN");
    return buffer;
}

}  // namespace bindings
}  // namespace orvo
