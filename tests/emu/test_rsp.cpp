// GDB's remote protocol: the wire layer (framing, checksums, escapes, runs)
// and the stub's answers over a small stand-in for the core's debug port.
#include <gtest/gtest.h>

#include <map>

#include "gdb_stub.h"
#include "rsp.h"
#include "rsp_fake_port.h"

namespace {

using kemu::GdbStub;
using kemu::rsp::FakePort;
using kemu::rsp::Decoder;
using kemu::rsp::Event;

// Every event a byte string gives, with the payloads of its packets.
std::vector<std::pair<Event, std::string>> feed_all(const std::string &bytes) {
    Decoder d;
    std::vector<std::pair<Event, std::string>> out;
    for (const char c : bytes) {
        const Event e = d.feed(static_cast<uint8_t>(c));
        if (e != Event::None) {
            out.emplace_back(e, e == Event::Packet ? d.payload() : "");
        }
    }
    return out;
}

TEST(RspWire, DecoderFramesChecksumsEscapesAndRuns) {
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<std::pair<Event, std::string>> events;
    };
    const Case cases[] = {
        {"a packet", "$g#67", {{Event::Packet, "g"}}},
        {"checksum digits in capitals", "$qC#B4", {{Event::Packet, "qC"}}},
        {"a wrong checksum", "$g#68", {{Event::BadPacket, ""}}},
        {"a checksum that is not hex", "$g#6z", {{Event::BadPacket, ""}}},
        {"acks, naks and the interrupt byte between packets", "+-\x03", {{Event::Ack, ""}, {Event::Nak, ""}, {Event::Interrupt, ""}}},
        {"0x03 inside a packet is data", std::string("$X0,1:\x03#") + "", {}},
        {"an escape", kemu::rsp::frame("X}\x03"), {{Event::Packet, "X#"}}},
        {"an escape at the end", "$X}#d5", {{Event::BadPacket, ""}}},
        {"a run", "$0* #7a", {{Event::Packet, "0000"}}},
        {"a run with nothing before it", "$* #4a", {{Event::BadPacket, ""}}},
        {"a run count below three", "$0*\x1f#79", {{Event::BadPacket, ""}}},
        {"noise before a packet, a restart inside one", "xyz$ab$g#67", {{Event::Packet, "g"}}},
        {"two packets back to back", "$g#67$?#3f", {{Event::Packet, "g"}, {Event::Packet, "?"}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(feed_all(c.bytes), c.events) << c.what;
    }
}

TEST(RspWire, FramedPacketsDecodeToWhatWasSentAndLongOnesAreRefused) {
    const std::string payloads[] = {"", "qSupported:swbreak+;hwbreak+", std::string("\x00\xff", 2)};
    for (const std::string &p : payloads) {
        const std::string wire = kemu::rsp::frame(kemu::rsp::escape_binary(p));
        const auto ev = feed_all(wire);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].first, Event::Packet);
        EXPECT_EQ(ev[0].second, p);
    }
    // Bytes that must not appear bare come back through their escapes.
    const std::string specials = "#$}*";
    EXPECT_EQ(kemu::rsp::escape_binary(specials).size(), 8u);
    EXPECT_EQ(*kemu::rsp::decode_payload(kemu::rsp::escape_binary(specials)), specials);
    // Too long: refused whole, and the decoder takes the next packet.
    std::string big(kemu::rsp::MAX_PAYLOAD + 1, 'a');
    const auto ev = feed_all(kemu::rsp::frame(big) + "$g#67");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].first, Event::BadPacket);
    EXPECT_EQ(ev[1].second, "g");
}

TEST(RspWire, FieldsParseOnlyWhatTheyShould) {
    EXPECT_EQ(kemu::rsp::parse_hex("8000abc"), 0x8000abcu);
    EXPECT_FALSE(kemu::rsp::parse_hex(""));
    EXPECT_FALSE(kemu::rsp::parse_hex("12g"));
    EXPECT_FALSE(kemu::rsp::parse_hex("11112222333344445"));
    EXPECT_EQ(kemu::rsp::hex_le(0x08001234, 4), "34120008");
    EXPECT_EQ(kemu::rsp::parse_hex_le("34120008", 4), 0x08001234u);
    EXPECT_FALSE(kemu::rsp::parse_hex_le("341200", 4));
    EXPECT_FALSE(kemu::rsp::unhex("abc"));
    const auto al = kemu::rsp::parse_addr_len("20000000,10");
    ASSERT_TRUE(al);
    EXPECT_EQ(al->addr, 0x20000000u);
    EXPECT_EQ(al->len, 16u);
    EXPECT_FALSE(kemu::rsp::parse_addr_len("20000000"));
    EXPECT_FALSE(kemu::rsp::parse_addr_len(",4"));
}


struct StubFixture : ::testing::Test {
    FakePort port;
    std::vector<std::string> notes;
    GdbStub stub{port, [](const std::string &c) { return c == "quiet" ? std::string() : "ran " + c + "\n"; },
                 [this](const std::string &n) { notes.push_back(n); }};
    std::string reply(const std::string &p) { return stub.handle(p).reply; }
};

TEST_F(StubFixture, AnswersTheConnectSequenceAndTheDocuments) {
    EXPECT_NE(reply("qSupported:multiprocess+;swbreak+;hwbreak+").find("QStartNoAckMode+"), std::string::npos);
    EXPECT_EQ(reply("vMustReplyEmpty"), "");
    const GdbStub::Action noack = stub.handle("QStartNoAckMode");
    EXPECT_EQ(noack.reply, "OK");
    EXPECT_TRUE(noack.no_ack);
    EXPECT_EQ(reply("Hg0"), "OK");
    EXPECT_EQ(reply("qTStatus"), "");
    EXPECT_EQ(reply("?"), "S05");
    EXPECT_EQ(reply("qfThreadInfo"), "m1");
    EXPECT_EQ(reply("qsThreadInfo"), "l");
    EXPECT_EQ(reply("qAttached"), "1");
    EXPECT_EQ(reply("vCont?"), "vCont;c;C;s;S");
    // The target description, read in pieces as gdb does, is the whole document.
    std::string doc;
    for (uint64_t off = 0;; off += 100) {
        char b[64];
        snprintf(b, sizeof b, "qXfer:features:read:target.xml:%llx,64", static_cast<unsigned long long>(off));
        const std::string r = reply(b);
        ASSERT_FALSE(r.empty());
        doc += *kemu::rsp::decode_payload(r.substr(1));
        if (r[0] == 'l') {
            break;
        }
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(doc, kemu::rsp::target_xml());
    for (const char *f : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "org.gnu.gdb.arm.m-system",
                          "name=\"control\"", "regnum=\"25\"", "regnum=\"48\""}) {
        EXPECT_NE(doc.find(f), std::string::npos) << f;
    }
    const std::string map = reply("qXfer:memory-map:read::0,4000");
    EXPECT_EQ(map[0], 'l');
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x08000000\" length=\"0x10000\">"), std::string::npos);
    EXPECT_NE(map.find("<property name=\"blocksize\">0x800</property>"), std::string::npos);
    EXPECT_EQ(reply("qXfer:features:read:other.xml:0,10"), "E00");
}

TEST_F(StubFixture, RegistersAndMemoryRoundTripAndBadRequestsGetErrors) {
    port.regs[15] = 0x08000100;
    port.regs[26] = 0x400921FB54442D18; // d0 = pi
    const std::string g = reply("g");
    size_t bytes = 0;
    for (const auto &r : kemu::rsp::registers()) {
        bytes += r.bytes;
    }
    EXPECT_EQ(g.size(), 2 * bytes);
    EXPECT_EQ(g.substr(15 * 8, 8), "00010008");
    EXPECT_EQ(reply("p1a"), "182d4454fb210940");
    EXPECT_EQ(reply("P30=01000000"), "OK"); // control
    EXPECT_EQ(port.regs[48], 1u);
    // G with the registers it read back changes nothing.
    EXPECT_EQ(reply("G" + g), "OK");
    EXPECT_EQ(reply("g"), g);

    EXPECT_EQ(reply("M20000004,4:deadbeef"), "OK");
    EXPECT_EQ(reply("m20000004,4"), "deadbeef");
    EXPECT_EQ(reply("X20000008,2:a"), "E01"); // two bytes announced, one given
    EXPECT_EQ(reply("X20000008,2:ab"), "OK");
    EXPECT_EQ(reply("m20000008,2"), "6162");

    // A load as gdb makes it into flash: erase, write, done.
    EXPECT_EQ(reply("vFlashErase:20000010,8"), "OK");
    EXPECT_EQ(reply("m20000010,8"), "ffffffffffffffff");
    EXPECT_EQ(reply("vFlashWrite:20000012:" + std::string("\x01\x23", 2)), "OK");
    EXPECT_EQ(reply("vFlashDone"), "OK");
    EXPECT_EQ(reply("m20000010,4"), "ffff0123");
    EXPECT_EQ(reply("vFlashErase:10000000,8"), "E01");
    EXPECT_EQ(reply("vFlashWrite:zz:ab"), "E01");

    const char *bad[] = {"m10000000,4", "m20000000", "mzz,4", "M20000000,4:dead", "M20000000,2:zzzz",
                         "p99",         "pq",        "P0=12", "G00",          "m20000000,ffffffffffff",
                         "Z9,0,2",      "Z0,zz,2",   "vCont;x", "C", "qRcmd,zz"};
    for (const char *p : bad) {
        const std::string r = reply(p);
        EXPECT_TRUE(r == "E01" || r.empty()) << p << " -> " << r;
    }
    EXPECT_EQ(reply("unknownpacket"), "");
}

TEST_F(StubFixture, PointsReachThePortAndStopsAreReportedByKind) {
    EXPECT_EQ(reply("Z0,8000100,2"), "OK");
    EXPECT_EQ(reply("Z1,8000200,2"), "OK");
    EXPECT_EQ(reply("Z1,8000201,2"), "OK"); // the Thumb bit names the same halfword
    EXPECT_EQ(port.bps, (std::vector<uint32_t>{0x8000100, 0x8000200}));
    EXPECT_EQ(reply("z0,8000100,2"), "OK");
    EXPECT_EQ(port.bps, (std::vector<uint32_t>{0x8000200}));

    EXPECT_EQ(reply("Z2,20000010,1"), "OK");
    EXPECT_EQ(reply("Z4,20000020,4"), "OK");
    ASSERT_EQ(port.watches.size(), 2u);
    EXPECT_EQ(port.watches[1].kind, kemu::WatchKind::Access);
    EXPECT_EQ(reply("z2,20000010,1"), "OK");
    EXPECT_EQ(port.watches.size(), 1u);
    // Larger than one watchpoint unit covers: an error with the reason noted.
    EXPECT_EQ(reply("Z3,20000000,10000"), "E01");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("refused"), std::string::npos);

    kemu::DebugStop s;
    s.kind = kemu::DebugStop::Break;
    s.pc = 0x8000200;
    EXPECT_EQ(stub.stop_reply(s), "T05hwbreak:;");
    EXPECT_EQ(reply("Z0,8000300,2"), "OK");
    s.pc = 0x8000300;
    EXPECT_EQ(stub.stop_reply(s), "T05swbreak:;");
    s.kind = kemu::DebugStop::Watch;
    s.watch = kemu::WatchKind::Read;
    s.data_addr = 0x20000021;
    EXPECT_EQ(stub.stop_reply(s), "T05rwatch:20000021;");
    s.kind = kemu::DebugStop::Interrupt;
    EXPECT_EQ(stub.stop_reply(s), "T02");
    EXPECT_EQ(reply("?"), "T02");
    // Detaching takes every point away.
    EXPECT_EQ(stub.handle("D").next, GdbStub::Next::Detach);
    EXPECT_TRUE(port.bps.empty());
    EXPECT_TRUE(port.watches.empty());
}

TEST_F(StubFixture, ResumesAndMonitorCommands) {
    struct Case {
        const char *packet;
        GdbStub::Next next;
    };
    const Case cases[] = {
        {"c", GdbStub::Next::Continue},      {"s", GdbStub::Next::Step},
        {"C05", GdbStub::Next::Continue},    {"S05", GdbStub::Next::Step},
        {"vCont;s:1;c", GdbStub::Next::Step}, {"vCont;c", GdbStub::Next::Continue},
        {"vCont;s:2;c", GdbStub::Next::Continue}, {"k", GdbStub::Next::Kill},
        {"vKill;1", GdbStub::Next::Kill},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stub.handle(c.packet).next, c.next) << c.packet;
    }
    EXPECT_FALSE(stub.handle("c").send); // the stop answers it
    EXPECT_EQ(stub.handle("c8000400").next, GdbStub::Next::Continue);
    EXPECT_EQ(port.regs[15], 0x8000400u);
    EXPECT_EQ(reply("qRcmd," + kemu::rsp::hex_text("time")), kemu::rsp::hex_text("ran time\n"));
    EXPECT_EQ(reply("qRcmd," + kemu::rsp::hex_text("quiet")), "OK");
}

} // namespace
