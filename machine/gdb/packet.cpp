// GDB remote-protocol framing and the receiving stream decoder.
#include "gdb/packet.h"

#include <cstdio>

#include "core/hex.h"

namespace tovrask::gdb {
namespace {

// '*' is in the set because expand() reads a raw one as a run-length marker, and '}' because it
// opens an escape.
bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

uint8_t checksum(std::string_view body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  // Keeps the low byte only. The unsigned sum wraps at a multiple of 256, so the result holds for
  // a body of any length.
  return static_cast<uint8_t>(sum);
}

std::string escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (needs_escape(c)) {
      out.push_back('}');
      // The XOR moves each special byte to one that needs no escape itself: '$' 0x24 becomes 0x04,
      // '#' 0x23 becomes 0x03, '}' 0x7d becomes ']'. Applying the same XOR again in expand()
      // restores it.
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string frame(std::string_view payload) {
  std::string body = escape(payload);
  // Summed after escaping, since the receiver sums the body as it arrived, before expand(). For
  // "OK", 0x4f + 0x4b = 0x9a, so the frame is "$OK#9a".
  uint8_t sum = checksum(body);
  std::string out = "$" + body + "#";
  out.push_back(hex_digits[sum >> 4]);
  out.push_back(hex_digits[sum & 15]);
  return out;
}

std::string expand(std::string_view body) {
  // Runs first: the repeated character is the raw byte before the '*'.
  std::string runs;
  runs.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '*') {
      runs.push_back(c);
      continue;
    }
    if (runs.empty()) throw protocol_error("run-length count with nothing to repeat");
    if (i + 1 >= body.size()) throw protocol_error("run-length marker without a count");
    // Stepping over the count here keeps it from being read as data, even when the count byte is
    // itself a '*'.
    unsigned char count = static_cast<unsigned char>(body[++i]);
    if (count < ' ' || count > '~') throw protocol_error("run-length count not printable");
    // In "0* " the space is 32, so three more zeros follow the first and the result is "0000". The
    // range check above keeps the subtraction from wrapping and limits a run to 126 - 29 = 97
    // added copies.
    runs.append(count - 29u, runs.back());
  }
  std::string out;
  out.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i] != '}') {
      out.push_back(runs[i]);
      continue;
    }
    if (i + 1 >= runs.size()) throw protocol_error("escape at the end of a packet");
    // Consumes the escaped byte together with its '}', so the second byte of a pair is not tested
    // as a new escape.
    out.push_back(static_cast<char>(runs[++i] ^ 0x20));
  }
  return out;
}

// The parse position lives in the members, so a packet may be split anywhere: "$O" in one call and
// "K#9a" in the next give one event.
void stream_decoder::feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case state::between:
        if (c == '+') events_.push_back({event::kind::ack, {}});
        else if (c == '-') events_.push_back({event::kind::nack, {}});
        else if (c == '\x03') events_.push_back({event::kind::interrupt, {}});
        else if (c == '$' || c == '%') {
          notification_ = c == '%';
          overlong_ = false;
          body_.clear();
          state_ = state::body;
        }
        // Anything else between packets is line noise and skipped.
        break;
      // Inside a body '+', '-' and 0x03 are plain data. 0x03 does turn up there, as the second
      // byte of an escaped '#'.
      case state::body:
        if (c == '#') {
          sum_.clear();
          state_ = state::checksum;
        } else if (c == '$') {
          // A new start inside a body: the previous packet was cut short.
          events_.push_back({event::kind::bad_packet, "packet cut short by a new '$'"});
          body_.clear();
          notification_ = false;
          overlong_ = false;
        } else if (body_.size() < max_body_) {
          body_.push_back(c);
        } else {
          // The rest is still read up to '#' and its two digits, which keeps the decoder in step
          // with the stream while body_ stops growing.
          overlong_ = true;
        }
        break;
      case state::checksum:
        sum_.push_back(c);
        if (sum_.size() == 2) {
          finish_packet();
          state_ = state::between;
        }
        break;
    }
  }
}

void stream_decoder::finish_packet() {
  // Tested before the checksum: body_ holds only the first max_body_ bytes, so its sum would say
  // nothing about the packet.
  if (overlong_) {
    events_.push_back({event::kind::bad_packet, "packet longer than " + std::to_string(max_body_) + " bytes"});
    body_.clear();
    return;
  }
  int hi = hex_digit_value(sum_[0]), lo = hex_digit_value(sum_[1]);
  if (hi < 0 || lo < 0) {
    events_.push_back({event::kind::bad_packet, "checksum is not hex"});
    return;
  }
  uint8_t want = static_cast<uint8_t>(hi * 16 + lo);
  uint8_t got = checksum(body_);
  if (want != got) {
    char why[64];
    std::snprintf(why, sizeof why, "checksum %02x, body sums to %02x", want, got);
    events_.push_back({event::kind::bad_packet, why});
    return;
  }
  // A good checksum does not prove a well-formed body. Catching the error here lets feed() go on
  // with the bytes that follow.
  try {
    events_.push_back({event::kind::packet, expand(body_), notification_});
  } catch (const protocol_error& e) {
    events_.push_back({event::kind::bad_packet, e.what()});
  }
}

std::optional<event> stream_decoder::next() {
  if (events_.empty()) return std::nullopt;
  event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::string to_hex(std::string_view bytes) { return hex_bytes(bytes); }

std::string from_hex(std::string_view hex) {
  if (hex.size() % 2) throw protocol_error("odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw protocol_error("not a hex digit in '" + std::string(hex) + "'");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

uint32_t le32_from_hex(std::string_view hex8) {
  if (hex8.size() != 8) throw protocol_error("a 32-bit register needs 8 hex digits");
  std::string b = from_hex(hex8);
  uint32_t v = 0;
  // Starts at the last byte, the most significant: "78563412" gives 0x12345678. Without the cast a
  // byte from 0x80 up could sign-extend and set the higher bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

std::string le32_to_hex(uint32_t value) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(value >> (8 * i));
  return to_hex(b);
}

}  // namespace tovrask::gdb
