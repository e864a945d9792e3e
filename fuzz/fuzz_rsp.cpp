// GDB's remote protocol from a hostile client: any bytes go through the
// wire decoder, and every packet it completes through the stub, over a
// stand-in debug port with a little RAM. Nothing may crash, every packet
// gets an answer or a resume, and a register written is read back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "gdb_stub.h"
#include "rsp.h"
#include "rsp_fake_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kemu::rsp::FakePort port(256);
    kemu::GdbStub stub(port, [](const std::string &c) { return c; }, [](const std::string &) {});
    kemu::rsp::Decoder d;
    for (size_t i = 0; i < size; ++i) {
        if (d.feed(data[i]) != kemu::rsp::Event::Packet) {
            continue;
        }
        const std::string &p = d.payload();
        const kemu::GdbStub::Action a = stub.handle(p);
        if (!a.send && a.next == kemu::GdbStub::Next::Stay) {
            abort(); // a packet left without an answer
        }
        // What the stub sends goes out framed and comes back the same.
        const std::string wire = kemu::rsp::frame(kemu::rsp::escape_binary(a.reply));
        kemu::rsp::Decoder back;
        bool got = false;
        for (const char c : wire) {
            got = back.feed(static_cast<uint8_t>(c)) == kemu::rsp::Event::Packet || got;
        }
        if (a.reply.size() <= kemu::rsp::MAX_PAYLOAD && (!got || back.payload() != a.reply)) {
            abort();
        }
        // A register written with P reads back with p.
        if (p.size() > 1 && p[0] == 'P' && a.reply == "OK") {
            const auto [num, val] = kemu::rsp::split(std::string_view(p).substr(1), '=');
            const auto wrote = kemu::rsp::unhex(val);
            const auto read = kemu::rsp::unhex(stub.handle("p" + std::string(num)).reply);
            if (!wrote || !read || *wrote != *read) {
                abort();
            }
        }
    }
    return 0;
}
