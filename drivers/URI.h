// URI: the address of a node on one link (link kind plus address text, host:port for IPv4)
// with its parsed form. IFUri is the base of the parsed forms of every link kind.
#pragma once

#include <cstddef>
#include <memory>

#include "api/orvo_types.h"

class IFUri {
public:
    virtual ~IFUri() = default;

    // The parsed form of text on that link; null when the link has no parser or the text
    // does not parse.
    static std::unique_ptr<IFUri> Factory(link_t link, const char* text);
};

// Copies share the parsed form; it is released with the last copy.
class URI {
public:
    static constexpr size_t kAddressCapacity = 256;  // 255 characters and the terminator

    // _LINK_NONE and _LINK_ORVO always get "none:" and "orvo:" and no parsed form; other
    // links keep the text (at most 255 characters, empty for null) and parse it.
    URI(link_t link, const char* address);

    link_t getLink() const { return link_; }
    const char* getAddress() const { return address_; }
    const IFUri* getParsed() const { return parsed_.get(); }

private:
    link_t link_;
    char address_[kAddressCapacity] = {};
    std::shared_ptr<IFUri> parsed_;
};
