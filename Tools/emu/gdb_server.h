// The GDB server of the emulated chip: a TCP socket on 127.0.0.1 (never
// beyond loopback), one debugger at a time, gdb's remote protocol (rsp.h,
// gdb_stub.h) over the core's debug port (kemu_debug.h).
//
// The server runs inside the core's stops: while gdb has the chip stopped
// the server waits on the socket and nothing else moves; while the chip
// runs the core asks it now and then whether to stop (the interrupt byte, a
// new debugger connecting, the debugger gone). A debugger that goes away,
// cleanly (D) or not, leaves the chip running on as if it had never come.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kemu.h"
#include "rsp.h"

namespace kemu {

class GdbStub;

class GdbServer final : public DebugListener {
  public:
    // The program's own monitor commands beyond the chip's (input, pictures):
    // the words of the command in, true with the output when it is one.
    using Extra = std::function<bool(const std::string &cmd, std::string &out)>;
    // Listens on 127.0.0.1:port (0: a free port, see port()). wait: the chip
    // stays at its reset vector until a debugger has connected and resumed it.
    static std::unique_ptr<GdbServer> open(Emulator &emu, int port, bool wait, Extra extra, std::string &err);
    ~GdbServer() override;
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    int port() const { return port_; }
    // The run has ended: an attached debugger is told the program exited
    // with this status, and the sockets close.
    void finish(int status);
    // The monitor commands' help.
    std::string help() const;

    Resume stopped(const DebugStop &s) override;
    bool interrupt_requested() override;

  private:
    GdbServer(Emulator &emu, Extra extra);
    bool accept_client(bool block);
    void drop_client();
    bool send_raw(const std::string &bytes);
    void send_packet(const std::string &payload);
    std::string monitor(const std::string &cmd);

    Emulator &emu_;
    Extra extra_;
    std::unique_ptr<GdbStub> stub_;
    int listen_ = -1, client_ = -1, port_ = 0;
    bool no_ack_ = false;
    bool running_ = false;  // the debugger waits for a stop reply
    bool gone_ = false;     // the client went away while the chip ran
    bool fresh_ = false;    // a client connected while the chip ran
    std::string last_sent_; // for a '-'
    rsp::Decoder decoder_;
};

} // namespace kemu
