/*
 * Checks Uri_Inet4, which splits host:port text at its first colon into host, service text and a
 * port number. Also checks URI, which keeps a link kind, up to 255 characters of address text and,
 * for INET4 only, a parsed form that copies share.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/URI.h"
#include "drivers/Uri_Inet4.h"

namespace {

// One input text with the validity, host, service text and port that parsing it should give.
struct ParseCase {
    std::string text;
    bool valid;
    std::string host;
    std::string service;
    int port;
};

TEST(Uri_Inet4, ParsesHostAndPortText) {
    const std::string longHost(255, 'h');
    // The port comes from the service's leading digits, so "a:12b" gives 12 and "h1:80:90" gives
    // 80, while an overflowing number gives 0. With 299 characters before the colon, no colon is
    // seen and the text is invalid. With 255 'h' characters, the colon is the 256th character, so
    // the host is kept and the service is empty.
    const ParseCase cases[] = {
        {"192.168.1.20:4242", true, "192.168.1.20", "4242", 4242},
        {":4242", false, "", "", 0},
        {"localhost", false, "", "", 0},
        {"", false, "", "", 0},
        {"localhost:abc", true, "localhost", "abc", 0},
        {"localhost:", true, "localhost", "", 0},
        {"a:12b", true, "a", "12b", 12},
        {"a:-7", true, "a", "-7", -7},
        {"a:99999999999999999999", true, "a", "99999999999999999999", 0},
        {"h1:80:90", true, "h1", "80:90", 80},
        // Only the first 256 characters are looked at, and 255 of them are address text.
        {std::string(299, 'x') + ":1", false, "", "", 0},
        {"host:" + std::string(295, '7'), true, "host", std::string(250, '7'), 0},
        {longHost + ":1", true, longHost, "", 0},
    };
    for (const ParseCase& c : cases) {
        // Long inputs are traced by their first 40 characters and their length.
        SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " chars)");
        Uri_Inet4 parsed(c.text.c_str());
        EXPECT_EQ(parsed.isValid(), c.valid);
        EXPECT_EQ(parsed.getHost(), c.host);
        EXPECT_EQ(parsed.getService(), c.service);
        EXPECT_EQ(parsed.getPort(), c.port);
    }
    EXPECT_FALSE(Uri_Inet4(nullptr).isValid());
}

// For every text tried, even null, ORVO and NONE links ignore it and give their fixed address with
// no parsed form.
TEST(URI, FixedLinksGetTheirOwnTextAndNoParsedForm) {
    const char* texts[] = {"192.168.1.20:4242", "", nullptr, "orvo:", "none:"};
    for (const char* text : texts) {
        SCOPED_TRACE(text == nullptr ? "null" : text);
        URI orvo(_LINK_ORVO, text);
        EXPECT_STREQ(orvo.getAddress(), "orvo:");
        EXPECT_EQ(orvo.getParsed(), nullptr);
        URI none(_LINK_NONE, text);
        EXPECT_STREQ(none.getAddress(), "none:");
        EXPECT_EQ(none.getParsed(), nullptr);
        URI copy(orvo);
        EXPECT_STREQ(copy.getAddress(), "orvo:");
        EXPECT_EQ(copy.getLink(), _LINK_ORVO);
    }
}

TEST(URI, Inet4KeepsTheTextAndParsesIt) {
    URI good(_LINK_INET4, "127.0.0.1:8080");
    EXPECT_EQ(good.getLink(), _LINK_INET4);
    EXPECT_STREQ(good.getAddress(), "127.0.0.1:8080");
    auto parsed = dynamic_cast<const Uri_Inet4*>(good.getParsed());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getHost(), "127.0.0.1");
    EXPECT_EQ(parsed->getPort(), 8080);

    URI bad(_LINK_INET4, "no-port-here");
    EXPECT_STREQ(bad.getAddress(), "no-port-here");
    EXPECT_EQ(bad.getParsed(), nullptr);

    URI empty(_LINK_INET4, nullptr);
    EXPECT_STREQ(empty.getAddress(), "");
    EXPECT_EQ(empty.getParsed(), nullptr);
}

// Only INET4 has a parser here: LORA keeps its text unparsed, and the factory gives null for BLE
// and for INET4 text that lacks a port.
TEST(URI, LinksWithoutParserKeepOnlyTheText) {
    URI lora(_LINK_LORA, "10.0.0.1:5");
    EXPECT_STREQ(lora.getAddress(), "10.0.0.1:5");
    EXPECT_EQ(lora.getParsed(), nullptr);
    EXPECT_EQ(IFUri::Factory(_LINK_BLE, "10.0.0.1:5"), nullptr);
    EXPECT_NE(IFUri::Factory(_LINK_INET4, "10.0.0.1:5"), nullptr);
    EXPECT_EQ(IFUri::Factory(_LINK_INET4, "10.0.0.1"), nullptr);
}

TEST(URI, LongAddressIsCutTo255Characters) {
    std::string text = "host:" + std::string(295, '9');
    URI uri(_LINK_INET4, text.c_str());
    EXPECT_EQ(std::strlen(uri.getAddress()), 255u);
    EXPECT_EQ(text.compare(0, 255, uri.getAddress()), 0);
    auto parsed = dynamic_cast<const Uri_Inet4*>(uri.getParsed());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getService(), std::string(250, '9'));
}

// Copying and assigning share one parsed object, which stays usable after the URI that made it is
// destroyed.
TEST(URI, CopiesShareTheParsedFormWhichOutlivesTheOriginal) {
    auto original = std::make_unique<URI>(_LINK_INET4, "10.9.8.7:99");
    URI copy(*original);
    URI assigned(_LINK_NONE, nullptr);
    assigned = copy;
    ASSERT_NE(original->getParsed(), nullptr);
    EXPECT_EQ(copy.getParsed(), original->getParsed());
    EXPECT_EQ(assigned.getParsed(), original->getParsed());
    EXPECT_STREQ(assigned.getAddress(), "10.9.8.7:99");
    original.reset();
    auto parsed = dynamic_cast<const Uri_Inet4*>(copy.getParsed());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getHost(), "10.9.8.7");
    EXPECT_EQ(parsed->getPort(), 99);
}

}  // namespace
