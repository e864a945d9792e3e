/*
 * Lets gdb control the emulated chip over a loopback TCP connection, one client at a time. open()
 * binds the socket and attaches the server to the emulator's debug port. interrupt_requested()
 * looks at the socket without blocking and returns true when the chip should halt; stopped() then
 * serves gdb's packets until one of them resumes the chip. The two share client_, decoder_ and the
 * flags fresh_ and gone_, through which the first tells the second why it asked for a halt.
 * Decoded packets go to the stub, which hands monitor commands back to monitor(), and finish()
 * reports the exit status and detaches.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "gdb_stub.h"

namespace kemu {

namespace {

void say(const std::string &s) { fprintf(stderr, "korvel-sim: gdb: %s\n", s.c_str()); }

// Times are in picoseconds, so dividing by 1e12 gives seconds: 1500000 prints as "0.000001500 s".
// Nine decimals show whole nanoseconds.
std::string seconds(ps_t t) {
    char b[48];
    snprintf(b, sizeof b, "%.9f s", static_cast<double>(t) / 1e12);
    return b;
}

} // namespace

// The stub's callback captures this, so the server must stay at one address while the stub lives;
// open() keeps it on the heap for its whole life.
GdbServer::GdbServer(Emulator &emu, Extra extra) : emu_(emu), extra_(std::move(extra)) {
    stub_ = std::make_unique<GdbStub>(
        emu.debug_port(), [this](const std::string &c) { return monitor(c); }, say);
}

GdbServer::~GdbServer() {
    // Detach first, so the debug port no longer holds a pointer to this object while it is taken
    // apart.
    emu_.debug_port().attach(nullptr, false);
    drop_client();
    if (listen_ >= 0) {
        close(listen_);
    }
}

// On failure returns null with the reason in err; the early returns destroy s, whose destructor
// closes the listening socket. Port 0 is accepted and lets the kernel pick a free port.
std::unique_ptr<GdbServer> GdbServer::open(Emulator &emu, int port, bool wait, Extra extra, std::string &err) {
    if (port < 0 || port > 65535) {
        err = "port " + std::to_string(port) + " is not a TCP port (0 to 65535)";
        return nullptr;
    }
    std::unique_ptr<GdbServer> s(new GdbServer(emu, std::move(extra)));
    s->listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_ < 0) {
        err = std::string("socket: ") + strerror(errno);
        return nullptr;
    }
    // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
    const int one = 1;
    setsockopt(s->listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only
    if (bind(s->listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        err = "127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        return nullptr;
    }
    if (listen(s->listen_, 1) != 0) {
        err = std::string("listen: ") + strerror(errno);
        return nullptr;
    }
    // Read the address back, because with port 0 the real number is known only after bind; port_
    // is what the waiting message prints.
    socklen_t len = sizeof a;
    getsockname(s->listen_, reinterpret_cast<sockaddr *>(&a), &len);
    s->port_ = ntohs(a.sin_port);
    // A non-blocking listener lets interrupt_requested() try an accept while the chip runs.
    // Accepted sockets do not inherit the flag on Linux, so recv in stopped() still blocks.
    fcntl(s->listen_, F_SETFL, fcntl(s->listen_, F_GETFL) | O_NONBLOCK);
    // Attached last, once the socket listens and port_ is set, so every earlier failure leaves
    // before the port is given this server.
    emu.debug_port().attach(s.get(), wait);
    return s;
}

bool GdbServer::accept_client(bool block) {
    // The listener itself never blocks, so waiting is done by poll with no timeout, restarted when
    // a signal interrupts it.
    if (block) {
        pollfd p{listen_, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        return false;
    }
    // Packets are small and each side waits for the other's answer, so Nagle's algorithm would
    // only add delay.
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = c;
    // Each connection starts with acknowledgements on, an empty decoder and nothing to resend;
    // otherwise half a packet or a reply meant for the previous client could leak into this one.
    no_ack_ = false;
    running_ = false;
    gone_ = false;
    decoder_ = rsp::Decoder{};
    last_sent_.clear();
    stub_->new_connection();
    return true;
}

// Also fine to call with no client, as the destructor and finish() may do. Clearing running_ means
// that no stop or exit reply is owed any more.
void GdbServer::drop_client() {
    if (client_ >= 0) {
        close(client_);
        client_ = -1;
    }
    running_ = false;
    stub_->new_connection(); // no breakpoints or watchpoints are left behind
}

// send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a closed
// connection into an error return instead of a SIGPIPE that would end the process.
bool GdbServer::send_raw(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = send(client_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// The framed bytes are kept so that a Nak can be answered with exactly the same packet.
void GdbServer::send_packet(const std::string &payload) {
    last_sent_ = rsp::frame(payload);
    send_raw(last_sent_);
}

// Returns true for three reasons: a debugger has just connected (fresh_), the connection has ended
// (gone_), or gdb sent its interrupt byte. Each needs the chip halted so that stopped() can act on
// it.
bool GdbServer::interrupt_requested() {
    if (client_ < 0) {
        if (accept_client(false)) {
            fresh_ = true;
            return true;
        }
        return false;
    }
    uint8_t buf[256];
    for (;;) {
        const ssize_t n = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            gone_ = true;
            return true;
        }
        // Nothing more to read for now, or a signal came in: the chip keeps running.
        if (n < 0) {
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (decoder_.feed(buf[i]) == rsp::Event::Interrupt) {
                return true;
            }
        }
    }
}

// Order matters: a lost connection is cleared up first, then a missing client is dealt with, and
// only then is a stop reply considered.
Resume GdbServer::stopped(const DebugStop &s) {
    if (gone_) {
        say("the debugger went away: the chip runs on");
        drop_client();
        gone_ = false;
        return Resume::Continue;
    }
    if (client_ < 0) {
        // Without a client only a Reset stop waits for one; any other stop lets the chip run on,
        // so an unattended run does not hang.
        if (s.kind != DebugStop::Reset) {
            return Resume::Continue;
        }
        fprintf(stderr, "korvel-sim: gdb: waiting for a debugger on 127.0.0.1:%d\n", port_);
        accept_client(true);
        fresh_ = true;
    }
    if (fresh_) {
        // gdb asks why the chip stopped (`?`) as it connects.
        fresh_ = false;
        // The stop is presented as a Reset whatever its real kind, and the reply is not sent,
        // since a newly connected gdb has not resumed anything and expects no unasked packet.
        DebugStop halt = s;
        halt.kind = DebugStop::Reset;
        stub_->stop_reply(halt);
    } else {
        const std::string r = stub_->stop_reply(s);
        // gdb awaits a stop reply only after it has continued or stepped the chip, which is what
        // running_ records.
        if (running_) {
            send_packet(r);
        }
    }
    running_ = false;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            say(decoder_.in_packet() ? "the debugger went away inside a packet: the chip runs on"
                                     : "the debugger went away: the chip runs on");
            drop_client();
            return Resume::Continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            switch (decoder_.feed(buf[i])) {
            case rsp::Event::Packet: {
                // The acknowledgement goes out before the reply, and no_ack_ is set only after it,
                // so the packet that turns acknowledgements off is itself still acknowledged.
                if (!no_ack_) {
                    send_raw("+");
                }
                const GdbStub::Action a = stub_->handle(decoder_.payload());
                if (a.send) {
                    send_packet(a.reply);
                }
                if (a.no_ack) {
                    no_ack_ = true;
                }
                switch (a.next) {
                case GdbStub::Next::Stay:
                    break;
                case GdbStub::Next::Continue:
                case GdbStub::Next::Step:
                    // No answer is sent now: the next stop, or finish(), sends the one gdb is
                    // waiting for.
                    running_ = true;
                    return a.next == GdbStub::Next::Step ? Resume::Step : Resume::Continue;
                case GdbStub::Next::Detach:
                    say("detached: the chip runs on");
                    drop_client();
                    return Resume::Continue;
                case GdbStub::Next::Kill:
                    // The client is dropped before the signal is raised, so a later finish() has
                    // nobody to send an exit packet to.
                    say("killed by the debugger: the run ends as after SIGTERM");
                    drop_client();
                    raise(SIGTERM);
                    return Resume::Continue;
                }
                break;
            }
            case rsp::Event::BadPacket:
                // Without acknowledgements a "-" cannot ask for the packet again, so the bad
                // checksum is answered with an error reply.
                if (no_ack_) {
                    send_packet("E01");
                } else {
                    send_raw("-");
                }
                break;
            case rsp::Event::Nak:
                if (!last_sent_.empty()) {
                    send_raw(last_sent_);
                }
                break;
            default:
                break;
            }
        }
    }
}

// Sends the exit reply only if gdb is waiting for one. The mask keeps the status to two hex
// digits: 3 gives "W03", 256 gives "W00".
void GdbServer::finish(int status) {
    if (client_ >= 0 && running_) {
        char b[8];
        snprintf(b, sizeof b, "W%02x", static_cast<unsigned>(status & 0xFF));
        send_packet(b);
    }
    emu_.debug_port().attach(nullptr, false);
    drop_client();
}

// volts, input and png have no branch in monitor(); they reach the extra_ handler.
std::string GdbServer::help() const {
    return "monitor commands of the emulated chip:\n"
           "  help             this list\n"
           "  reset            the reset pin pulled: the chip starts again, the world stays\n"
           "  power-cycle      power removed and applied again\n"
           "  time             virtual time, instructions and cycles so far\n"
           "  faults           the chip faults so far\n"
           "  regs [BLOCK]     a block's registers now, read without side effects (no BLOCK: the blocks)\n"
           "  volts V          the input from now on: V volts\n"
           "  input DESC       the input from now on: a description as --input takes\n"
           "  png FILE         a picture of the panel as it is now\n"
           "  goto TIME        to virtual time TIME (s, or with ms, us, ns), backwards or forwards\n"
           "                   (with --reverse; gdb then reads the registers again after flushregs)\n";
}

std::string GdbServer::monitor(const std::string &cmd) {
    std::istringstream in(cmd);
    std::string word;
    in >> word;
    if (word.empty() || word == "help") {
        return help();
    }
    if (word == "reset") {
        emu_.reset_pin();
        uint64_t pc = 0;
        emu_.debug_port().get_register(15, pc);
        char b[96];
        snprintf(b, sizeof b, "reset (pin) at %s: pc 0x%08x\n", seconds(emu_.now()).c_str(),
                 static_cast<unsigned>(pc));
        return b;
    }
    if (word == "power-cycle") {
        emu_.power_cycle();
        return "power cycled at " + seconds(emu_.now()) + "\n";
    }
    if (word == "time") {
        const Stats st = emu_.stats();
        return "virtual time " + seconds(emu_.now()) + ", " + std::to_string(st.instructions) + " instructions, " +
               std::to_string(st.cycles) + " cycles\n";
    }
    if (word == "goto") {
        std::string when;
        in >> when;
        char *end = nullptr;
        const double v = strtod(when.c_str(), &end);
        const std::string unit = end ? end : "";
        // Factor from the unit to picoseconds, with seconds as the default and -1 marking an
        // unknown unit: "300ms" gives 300 * 1e9 = 3e11.
        const double scale = unit.empty() || unit == "s" ? 1e12 : unit == "ms" ? 1e9 : unit == "us" ? 1e6
                             : unit == "ns"                  ? 1e3
                                                             : -1;
        // Written as !(v >= 0) so that NaN is refused along with negative numbers. The upper limit
        // stays just below 2^64, about 1.84e19, so the cast to uint64_t cannot overflow.
        if (when.empty() || end == when.c_str() || scale < 0 || !(v >= 0) || v * scale > 1.8e19) {
            return "goto takes a virtual time: goto 12.5, goto 300ms\n";
        }
        std::string where;
        emu_.debug_port().go_to(static_cast<uint64_t>(v * scale + 0.5), where);
        return where + (where.empty() || where.back() == '\n' ? "" : "\n");
    }
    if (word == "regs") {
        std::string block, out;
        in >> block;
        emu_.debug_port().describe_block(block, out);
        return out;
    }
    if (word == "faults") {
        std::string out = std::to_string(emu_.chip_fault_count()) + " chip fault" +
                          (emu_.chip_fault_count() == 1 ? "" : "s") + "\n";
        size_t k = 0;
        for (const ChipFault &f : emu_.chip_faults()) {
            // Lists the first 20 faults; a 21st prints only the dots, while the count above stays
            // complete.
            if (++k > 20) {
                out += "  ...\n";
                break;
            }
            char b[96];
            snprintf(b, sizeof b, "  %s pc 0x%08x addr 0x%08x: ", seconds(f.t).c_str(), static_cast<unsigned>(f.pc),
                     static_cast<unsigned>(f.addr));
            out += b + f.what + "\n";
        }
        return out;
    }
    std::string out;
    // The handler gets the whole command, arguments included, and returns false for one it does
    // not know. It may be left empty, hence the test first.
    if (extra_ && extra_(cmd, out)) {
        return out;
    }
    return "unknown monitor command '" + word + "' (monitor help lists them)\n";
}

} // namespace kemu
