// Which sources the allow list lets in, and how often a turned-away source
// is logged.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/allow_list.h"
#include "internal/http/handshake_gate.h"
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

TEST(SourceLog, AnotherKindOfFailureFromTheSameSourceGetsItsLine) {
    std::string lines;
    log::SetSink([&lines](log::Kind, std::string_view message) { lines += std::string(message) + "\n"; });
    SourceLog sources;
    const auto start = SourceLog::Clock::now();
    const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
    struct Row {
        const char* source;
        const char* kind;
        const char* message;
        int second;
        bool logged;
    };
    const Row rows[] = {
        {"127.0.0.2", "no certificate", "a", 0, true},
        {"127.0.0.2", "no certificate", "b", 10, false},  // the same again within the minute
        {"127.0.0.2", "expired", "c", 20, true},          // another kind: its own line
        {"127.0.0.2", "expired", "d", 30, false},
        {"127.0.0.3", "no certificate", "e", 30, true},   // another source
        {"127.0.0.2", "no certificate", "f", 60, true},   // the minute is over
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sources.Note(ip(row.source), row.kind, row.message, at(row.second)), row.logged) << row.message;
    }
    EXPECT_EQ(lines, "a\nc\ne\nf\n");
    log::SetSink({});
}

TEST(SourceLog, WhatAFullTableSilencesIsCountedInOneLineAMinuteLater) {
    std::vector<std::string> lines;
    log::SetSink([&lines](log::Kind, std::string_view message) { lines.emplace_back(message); });
    SourceLog sources("failed TLS handshakes");
    const auto start = SourceLog::Clock::now();
    for (unsigned i = 0; i < SourceLog::kCapacity; ++i) {
        ASSERT_TRUE(sources.Note(boost::asio::ip::address_v4(0x0A000000u + i), "x", start));
    }
    // Three more sources within the minute: silenced, and counted.
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_FALSE(sources.Note(boost::asio::ip::address_v4(0x0B000000u + i), "late", start + std::chrono::seconds(30)));
    }
    lines.clear();
    // Nothing is said of them before their minute is over.
    EXPECT_FALSE(sources.Note(ip("10.0.0.1"), "again", start + std::chrono::seconds(59)));
    EXPECT_TRUE(lines.empty());
    // Then one line says how many, and the new line follows it.
    EXPECT_TRUE(sources.Note(ip("192.0.2.1"), "new", start + std::chrono::seconds(91)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "3 more failed TLS handshakes, from sources past the 4096 logged a minute, were not logged");
    EXPECT_EQ(lines[1], "new");
    // Said once.
    lines.clear();
    EXPECT_TRUE(sources.Note(ip("192.0.2.2"), "other", start + std::chrono::seconds(200)));
    EXPECT_EQ(lines, std::vector<std::string>{"other"});
    log::SetSink({});
}

TEST(HandshakeGate, CapsPerSourceAndInAll) {
    const auto gate = std::make_shared<HandshakeGate>(2, 3);
    auto a1 = HandshakeGate::Enter(gate, ip("127.0.0.2"));
    auto a2 = HandshakeGate::Enter(gate, ip("127.0.0.2"));
    auto a3 = HandshakeGate::Enter(gate, ip("127.0.0.2"));
    ASSERT_TRUE(a1.ticket && a2.ticket);
    ASSERT_FALSE(a3.ticket);
    EXPECT_EQ(a3.full, HandshakeGate::Full::Source);
    auto b1 = HandshakeGate::Enter(gate, ip("127.0.0.3"));
    ASSERT_TRUE(b1.ticket);
    auto c1 = HandshakeGate::Enter(gate, ip("127.0.0.4"));
    ASSERT_FALSE(c1.ticket);
    EXPECT_EQ(c1.full, HandshakeGate::Full::Total);
    EXPECT_EQ(gate->InProgress(), 3u);
    // A place given back, by release or by the ticket's end, is free again.
    a1.ticket->release();
    a1.ticket->release();  // once only
    EXPECT_EQ(gate->InProgress(), 2u);
    EXPECT_TRUE(HandshakeGate::Enter(gate, ip("127.0.0.2")).ticket);  // taken and given back at once
    {
        HandshakeGate::Ticket moved = std::move(*b1.ticket);
        b1.ticket.reset();
        EXPECT_EQ(gate->InProgress(), 2u);
    }
    EXPECT_EQ(gate->InProgress(), 1u);
    EXPECT_TRUE(HandshakeGate::Enter(gate, ip("127.0.0.4")).ticket);
}

TEST(HandshakeGate, ATicketKeepsItsGate) {
    // A connection's coroutine may end after the server that let it in.
    auto gate = std::make_shared<HandshakeGate>();
    std::optional<HandshakeGate::Ticket> ticket = HandshakeGate::Enter(gate, ip("127.0.0.2")).ticket;
    const std::weak_ptr<HandshakeGate> watch = gate;
    gate.reset();
    EXPECT_FALSE(watch.expired());
    ticket.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qelva::http
