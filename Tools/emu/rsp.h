// GDB's remote serial protocol, the wire layer: framing with checksums,
// acknowledgements (and the mode without them), the escapes of binary data
// and run-length encoding, hexadecimal fields, and the two documents the
// debugger reads of the chip (the target description and the memory map).
// Nothing here knows sockets or the emulator.
//
// On the wire a packet is `$payload#cc`, cc the modulo-256 sum of the payload
// bytes as sent, in two hexadecimal digits. Inside the payload `}` escapes the
// next byte (sent XOR 0x20) and `X*n` repeats X (n - 29) more times. The
// receiver answers `+` (good) or `-` (send again) unless both sides agreed on
// QStartNoAckMode. A lone 0x03 outside a packet asks a running target to stop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kemu::rsp {

// Longest payload taken (decoded); longer packets are refused whole.
constexpr size_t MAX_PAYLOAD = 16384;

// What a byte of the stream completed.
enum class Event {
    None,      // inside a packet, or a byte between packets that means nothing
    Packet,    // a packet with a good checksum: payload() holds it, decoded
    BadPacket, // a bad checksum, a bad escape or repeat, or too long: answer '-'
    Interrupt, // 0x03 between packets
    Ack,       // '+'
    Nak,       // '-': send the last packet again
};

class Decoder {
  public:
    Event feed(uint8_t c);
    // The last packet's payload, escapes and repeats resolved.
    const std::string &payload() const { return payload_; }
    // A packet was started and not yet finished (a client that goes away
    // now leaves it unfinished).
    bool in_packet() const { return state_ != State::Idle; }

  private:
    enum class State { Idle, Body, Check1, Check2 };
    State state_ = State::Idle;
    std::string raw_, payload_;
    uint8_t sum_ = 0, check_ = 0;
    bool overflow_ = false;
};

// The payload as raw wire bytes, escapes and repeats resolved; nullopt when
// it ends inside an escape or a repeat has nothing to repeat or a bad count.
std::optional<std::string> decode_payload(std::string_view raw);

// A packet ready to send: `$` escaped payload `#` checksum.
std::string frame(std::string_view payload);
// Binary data for a reply (qXfer): `#`, `$`, `}` and `*` escaped.
std::string escape_binary(std::string_view data);

// ---- Fields ----
std::string hex_bytes(const void *data, size_t n);
std::string hex_text(std::string_view text); // each character as two digits
// Two hexadecimal digits per byte; nullopt on an odd length or a non-digit.
std::optional<std::vector<uint8_t>> unhex(std::string_view s);
// A hexadecimal number of at most 16 digits (at least one).
std::optional<uint64_t> parse_hex(std::string_view s);
// A little-endian register value of `bytes` bytes, as gdb sends it.
std::string hex_le(uint64_t v, unsigned bytes);
std::optional<uint64_t> parse_hex_le(std::string_view s, unsigned bytes);
// "ADDR,LEN" (m, M, X, qXfer offsets): both hexadecimal.
struct AddrLen {
    uint64_t addr = 0, len = 0;
};
std::optional<AddrLen> parse_addr_len(std::string_view s);
// Splits at the first `sep`; the second part is empty when there is none.
std::pair<std::string_view, std::string_view> split(std::string_view s, char sep);

// ---- The chip's documents ----
// Register numbers of the target description, as gdb numbers them.
enum Regnum : int {
    R0 = 0,
    SP = 13,
    LR = 14,
    PC = 15,
    XPSR = 25,
    D0 = 26, // d0 - d15: 26 - 41
    FPSCR = 42,
    MSP = 43,
    PSP = 44,
    PRIMASK = 45,
    BASEPRI = 46,
    FAULTMASK = 47,
    CONTROL = 48,
};
// The registers in the order of the `g` packet, with their sizes (bytes).
struct RegDesc {
    int regnum;
    unsigned bytes;
};
const std::vector<RegDesc> &registers();
std::string target_xml();
std::string memory_map_xml();
// Flash as the memory map gives it to gdb (breakpoints there are sent as
// hardware ones; the page is the erase unit gdb's load works in).
constexpr uint32_t FLASH_PAGE = 0x800;

// A piece of a document for `qXfer:...:read:ANNEX:OFFSET,LENGTH`: `m` and
// the bytes when more follow, `l` and the bytes (maybe none) at the end.
std::string xfer_piece(std::string_view doc, uint64_t offset, uint64_t length);

} // namespace kemu::rsp
