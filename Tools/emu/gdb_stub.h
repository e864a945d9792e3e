// What a GDB server answers: one packet in, the reply and what the chip does
// next, over the debug port of a stopped core (kemu_debug.h). It keeps the
// breakpoints and watchpoints gdb set and hands them to the port; sockets,
// acknowledgements on the wire and running the chip are the server's.
//
// A packet it cannot parse gets an error reply (E01); one it does not know
// gets the empty reply, as the protocol asks.
#pragma once

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kemu_debug.h"

namespace kemu {

class GdbStub {
  public:
    // monitor: a `monitor` command's text in, its output out.
    using Monitor = std::function<std::string(const std::string &cmd)>;
    // note: a message for the person at the debugger's side of things (a
    // refused watchpoint, say), which the server prints.
    using Note = std::function<void(const std::string &)>;
    GdbStub(DebugPort &port, Monitor monitor, Note note);

    enum class Next : uint8_t { Stay, Continue, Step, Detach, Kill };
    struct Action {
        std::string reply;
        bool send = true;       // false: no reply now (a resume answers with a stop)
        Next next = Next::Stay; // what the chip does after the reply
        bool no_ack = false;    // acknowledgements end after this reply
    };
    Action handle(const std::string &packet);

    // The stop reply for s, kept for `?`.
    std::string stop_reply(const DebugStop &s);
    // A new client: no breakpoints, watchpoints or modes of the last.
    void new_connection();
    // The largest range one watchpoint covers (the chip's watchpoint units
    // compare a power-of-two range of at most this many bytes).
    static constexpr uint32_t MAX_WATCH = 0x8000;

  private:
    Action registers_all();
    Action set_registers_all(const std::string &hex);
    Action point(const std::string &packet, bool insert);
    Action resume(const std::string &packet);
    Action xfer(const std::string &packet);
    void push_points();

    DebugPort &port_;
    Monitor monitor_;
    Note note_;
    std::set<uint32_t> sw_, hw_;
    std::vector<Watch> watches_;
    std::string last_stop_ = "S05";
};

} // namespace kemu
