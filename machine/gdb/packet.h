// The GDB remote-protocol codec, shared by the QEMU backend's client and the machine's stub: framing, checksums, escaping,
// run-length decoding, and a stream decoder that cuts received bytes into acks and packets.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovrask::gdb {

// A malformed packet body or hex text.
struct protocol_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sum of the bytes modulo 256, as carried after '#'.
uint8_t checksum(std::string_view body);

// Escapes the four bytes that may not appear raw in a packet body
// ('$', '#', '}', '*') as '}' followed by the byte XOR 0x20.
std::string escape(std::string_view raw);

// "$" body "#" two lower-case hex digits; the payload is escaped first.
std::string frame(std::string_view payload);

// The payload carried by a received body: run-length runs ("X*n" stands for
// X followed by n-29 more copies) expanded, then escapes undone, in that
// order, as GDB reads its packets. Throws protocol_error when malformed.
std::string expand(std::string_view body);

struct event {
  enum class kind {
    ack,         // '+'
    nack,        // '-': the peer wants the last packet again
    packet,      // a complete packet with a good checksum; payload holds it
    bad_packet,  // wrong checksum or malformed body: answer with '-'
    interrupt,   // 0x03 outside a packet
  };
  kind what;
  std::string payload;  // for packet: the expanded payload; for bad_packet: why
  bool notification = false;  // a '%' packet (never acknowledged)

  bool operator==(const event&) const = default;
};

// Feed received bytes in any slicing; take events out in order.
// A body longer than max_body is dropped and reported as a bad packet, so
// a peer cannot make the receiver hold an unbounded packet.
class stream_decoder {
public:
  explicit stream_decoder(size_t max_body = 1 << 20) : max_body_(max_body) {}
  void feed(std::string_view bytes);
  std::optional<event> next();
  bool idle() const { return state_ == state::between && events_.empty(); }

private:
  enum class state { between, body, checksum };
  void finish_packet();

  state state_ = state::between;
  bool notification_ = false;
  bool overlong_ = false;
  size_t max_body_;
  std::string body_;
  std::string sum_;
  std::deque<event> events_;
};

// Hex helpers for register and memory replies.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);  // throws protocol_error
// A little-endian 32-bit word from 8 hex digits of a register dump.
uint32_t le32_from_hex(std::string_view hex8);
std::string le32_to_hex(uint32_t value);

}  // namespace tovrask::gdb
