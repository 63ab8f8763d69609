// Which sources the allow list lets in, and how often a turned-away source
// is logged.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>

#include "internal/http/allow_list.h"
#include "internal/http/source_log.h"
#include "internal/log/log.h"

namespace qelva::http {
namespace {

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(AllowList, Matches) {
    const struct {
        const char* list;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        // A peer of the dual-stack socket that came over IPv4.
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"127.0.0.0/8", "::ffff:127.200.0.1", true},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.128/25", "192.168.1.128", true},
        {"192.168.1.130/25", "192.168.1.129", true},  // host bits of the block do not count
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"fd00::/7", "fdff::1", true},
        {"fd00::/8", "fe00::1", false},
        {" 10.0.0.1 ,\t127.0.0.2", "127.0.0.2", true},
        {"10.0.0.1, 127.0.0.2", "10.0.0.1", true},
        {"10.0.0.1, 127.0.0.2", "10.0.0.2", false},
    };
    for (const auto& c : cases) {
        const auto list = AllowList::Parse(c.list);
        ASSERT_TRUE(list) << c.list;
        EXPECT_EQ(list->Allows(ip(c.peer)), c.allowed) << c.list << " / " << c.peer;
    }
}

TEST(AddressLiteral, OnlyPlainLiterals) {
    for (const char* good : {"127.0.0.1", "0.0.0.0", "::", "::1", "fd00::7", "::ffff:10.0.0.1", "2001:DB8::A"}) {
        EXPECT_TRUE(parseAddressLiteral(good, false)) << good;
    }
    for (const char* bad : {"", "[::1]", "127.0.0.1:80", "[::1]:80", "127.1", "1.2.3", "01.2.3.4x", "010.0.0.1",
                            "1.2.3.0004", "localhost", " 1.2.3.4", "1.2.3.4 ", "1..2.3", "::1%lo", "%lo"}) {
        EXPECT_FALSE(parseAddressLiteral(bad, false)) << bad;
    }
    EXPECT_TRUE(parseAddressLiteral("fe80::1%1", true));
}

TEST(AllowList, MalformedEntriesAreNamed) {
    const struct {
        const char* list;
        const char* error;
    } cases[] = {
        {"localhost", "QELVA_AGENT_ALLOW: \"localhost\" is not an address or a CIDR block"},
        {"10.0.0.1, 10.0.0.0/33", "QELVA_AGENT_ALLOW: \"10.0.0.0/33\" is not an address or a CIDR block"},
        {"10.0.0.0/", "QELVA_AGENT_ALLOW: \"10.0.0.0/\" is not an address or a CIDR block"},
        {"10.0.0.0/+8", "QELVA_AGENT_ALLOW: \"10.0.0.0/+8\" is not an address or a CIDR block"},
        {"10.0.0.0/8/8", "QELVA_AGENT_ALLOW: \"10.0.0.0/8/8\" is not an address or a CIDR block"},
        {"::/129", "QELVA_AGENT_ALLOW: \"::/129\" is not an address or a CIDR block"},
        {"::ffff:10.0.0.0/95", "QELVA_AGENT_ALLOW: \"::ffff:10.0.0.0/95\" is not an address or a CIDR block"},
        {"fe80::1%1", "QELVA_AGENT_ALLOW: \"fe80::1%1\" is not an address or a CIDR block"},
        {"[::1]", "QELVA_AGENT_ALLOW: \"[::1]\" is not an address or a CIDR block"},
        {"127.0.0.1:80", "QELVA_AGENT_ALLOW: \"127.0.0.1:80\" is not an address or a CIDR block"},
        {"127.1", "QELVA_AGENT_ALLOW: \"127.1\" is not an address or a CIDR block"},
        {"0x7f.0.0.1", "QELVA_AGENT_ALLOW: \"0x7f.0.0.1\" is not an address or a CIDR block"},
        {"1.2.3.4.", "QELVA_AGENT_ALLOW: \"1.2.3.4.\" is not an address or a CIDR block"},
        {"10.0.0.1 10.0.0.2", "QELVA_AGENT_ALLOW: \"10.0.0.1 10.0.0.2\" is not an address or a CIDR block"},
        {"10.0.0.1,,10.0.0.2", "QELVA_AGENT_ALLOW: empty entry in \"10.0.0.1,,10.0.0.2\""},
        {"10.0.0.1,", "QELVA_AGENT_ALLOW: empty entry in \"10.0.0.1,\""},
        {" ", "QELVA_AGENT_ALLOW: empty entry in \" \""},
    };
    for (const auto& c : cases) {
        const auto list = AllowList::Parse(c.list);
        ASSERT_FALSE(list) << c.list;
        EXPECT_EQ(list.error().text, c.error);
    }
}

TEST(SourceLog, OneLinePerSourceAMinute) {
    std::string lines;
    log::SetSink([&lines](log::Kind, std::string_view message) { lines += std::string(message) + "\n"; });
    SourceLog sources;
    const auto start = SourceLog::Clock::now();
    EXPECT_TRUE(sources.Note(ip("127.0.0.2"), "a", start));
    EXPECT_FALSE(sources.Note(ip("127.0.0.2"), "b", start + std::chrono::seconds(59)));
    EXPECT_TRUE(sources.Note(ip("127.0.0.3"), "c", start + std::chrono::seconds(59)));
    EXPECT_TRUE(sources.Note(ip("127.0.0.2"), "d", start + std::chrono::seconds(60)));
    EXPECT_FALSE(sources.Note(ip("127.0.0.2"), "e", start + std::chrono::seconds(61)));
    EXPECT_EQ(lines, "a\nc\nd\n");

    // Past its capacity it forgets sources whose minute is over, and logs no
    // new one while every slot is fresh.
    for (unsigned i = 0; i < SourceLog::kCapacity; ++i) {
        sources.Note(boost::asio::ip::address_v4(0x0A000000u + i), "x", start + std::chrono::seconds(100));
    }
    EXPECT_FALSE(sources.Note(ip("192.0.2.1"), "full", start + std::chrono::seconds(110)));
    EXPECT_TRUE(sources.Note(ip("192.0.2.1"), "room", start + std::chrono::seconds(160)));
    EXPECT_EQ(lines.find("full"), std::string::npos);
    EXPECT_NE(lines.find("room"), std::string::npos);
    log::SetSink({});
}

}  // namespace
}  // namespace qelva::http
