// Requests to QEMU's gdbstub: acknowledged exchanges, registers, memory,
// breakpoints, stepping and running.
#include "gdb_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "error.h"

namespace tovrask::qemu::gdb {
namespace {

// Speaks the GDB remote protocol to the stub over one socket. A request is framed and resent until
// acknowledged, then its reply is read and acknowledged in turn; decoder_ carries bytes one step
// has not used over to the next. A reply must be read before another request goes out. Memory
// access depends on the stub's address mode, cached in physical_, and calls that run or change the
// guest advance generation_.
constexpr int max_retransmits = 5;

std::string hex_number(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

// Hex data has an even number of digits, so a three-character "E01" cannot be mistaken for memory
// contents.
bool is_error_reply(std::string_view reply) {
  return reply.size() == 3 && reply[0] == 'E';
}

// The codec's hex errors as the backend's own, which its runs catch.
std::string hex_bytes(std::string_view hex) {
  try {
    return from_hex(hex);
  } catch (const tovrask::gdb::protocol_error& e) {
    throw gdb_protocol_error(e.what());
  }
}

uint32_t hex_word(std::string_view hex8) {
  try {
    return le32_from_hex(hex8);
  } catch (const tovrask::gdb::protocol_error& e) {
    throw gdb_protocol_error(e.what());
  }
}

}  // namespace

stop_reply parse_stop_reply(std::string_view payload) {
  if (payload.size() < 3) throw gdb_protocol_error("short stop reply '" + std::string(payload) + "'");
  // "T05thread:01;" gives the digits "05", so code 5; what follows them is ignored. The unsigned
  // step keeps ff at 255 rather than -1.
  auto code = static_cast<int>(static_cast<unsigned char>(hex_bytes(payload.substr(1, 2))[0]));
  switch (payload[0]) {
    case 'T':
    case 'S': return {stop_reply::kind::signal, code};
    case 'W': return {stop_reply::kind::exited, code};
    case 'X': return {stop_reply::kind::terminated, code};
    default: throw gdb_protocol_error("not a stop reply: '" + std::string(payload) + "'");
  }
}

i386_registers parse_registers(std::string_view payload) {
  constexpr size_t count = sizeof(i386_registers) / sizeof(uint32_t);
  if (payload.size() < count * 8) throw gdb_protocol_error("register dump too short");
  uint32_t words[count];
  for (size_t i = 0; i < count; ++i) {
    std::string_view hex = payload.substr(i * 8, 8);
    // 'x' marks a register the stub could not read; none of these should be.
    if (hex.find('x') != std::string_view::npos) throw gdb_protocol_error("register unavailable");
    words[i] = hex_word(hex);
  }
  i386_registers r;
  static_assert(sizeof r == sizeof words);
  // The words are copied in the order they arrived, so the fields of i386_registers must stay in
  // the stub's register order.
  std::memcpy(&r, words, sizeof r);
  return r;
}

client::client(unix_socket socket, deadline limit) : socket_(std::move(socket)), limit_(limit) {
  std::string features = request("qSupported:xmlRegisters=i386");
  if (auto at = features.find("PacketSize="); at != std::string::npos) {
    size_t size = 0;
    auto text = features.substr(at + 11);
    std::from_chars(text.data(), text.data() + text.size(), size, 16);
    // The value is hex, so PacketSize=1000 means 4096, and parsing stops at the next semicolon. A
    // missing or smaller value leaves the packet size as it was.
    if (size >= 64) packet_size_ = size;
  }
  parse_stop_reply(request("?"));
  target_xml_ = read_feature("target.xml");
}

bool client::acknowledged() {
  for (;;) {
    // Queued events are drained before the socket is read, since one read may bring the ack and
    // the reply together; returning at the ack leaves the reply for receive_packet.
    while (auto e = decoder_.next()) {
      if (e->what == event::kind::ack) return true;
      if (e->what == event::kind::nack) return false;
      // Anything else before the ack is out of turn in all-stop mode.
      throw gdb_protocol_error("packet before the acknowledgement");
    }
    decoder_.feed(socket_.read_some(limit_));
  }
}

void client::send_packet(std::string_view payload) {
  std::string wire = frame(payload);
  for (int attempt = 0; attempt < max_retransmits; ++attempt) {
    socket_.write_all(wire);
    if (acknowledged()) return;
  }
  throw gdb_protocol_error("the stub refused a packet " + std::to_string(max_retransmits) + " times");
}

std::string client::receive_packet() {
  for (int bad = 0;;) {
    while (auto e = decoder_.next()) {
      switch (e->what) {
        case event::kind::packet:
          if (e->notification) continue;
          socket_.write_all("+");
          return std::move(e->payload);
        case event::kind::bad_packet:
          if (++bad > max_retransmits) throw gdb_protocol_error("repeated bad packets: " + e->payload);
          socket_.write_all("-");
          continue;
        default:
          continue;  // a late ack or stray byte
      }
    }
    decoder_.feed(socket_.read_some(limit_));
  }
}

std::string client::request(std::string_view payload) {
  ++exchanges_;
  send_packet(payload);
  return receive_packet();
}

void client::expect_ok(std::string_view request_text) {
  std::string reply = request(request_text);
  if (reply == "OK") return;
  if (reply.empty())
    throw gdb_request_failed("the stub does not support '" + std::string(request_text) + "'");
  throw gdb_request_failed("'" + std::string(request_text) + "' failed: " + reply);
}

std::string client::read_feature(std::string_view annex) {
  std::string xml;
  for (;;) {
    // The offset is what has arrived so far. A reply starting with m means more may follow, l
    // marks the last part, and that letter is dropped before appending.
    std::string chunk = request("qXfer:features:read:" + std::string(annex) + ":" + hex_number(static_cast<uint32_t>(xml.size())) +
                                "," + hex_number(static_cast<uint32_t>(packet_size_ - 16)));
    if (chunk.empty() || (chunk[0] != 'm' && chunk[0] != 'l'))
      throw gdb_request_failed("cannot read the target description " + std::string(annex) + ": '" + chunk + "'");
    xml.append(chunk, 1);
    if (chunk[0] == 'l') return xml;
  }
}

stop_reply client::wait_stop() {
  for (;;) {
    std::string reply = receive_packet();
    // Console output from the stub ("O" + hex) may precede the stop.
    if (!reply.empty() && reply[0] == 'O' && reply != "OK") continue;
    return parse_stop_reply(reply);
  }
}

stop_reply client::resume() {
  ++exchanges_;
  // Advanced before the packet goes out, so it has moved even if the exchange throws.
  ++generation_;
  send_packet("c");
  return wait_stop();
}

stop_reply client::step() {
  ++exchanges_;
  ++generation_;
  send_packet("s");
  return wait_stop();
}

// A bare byte outside packet framing, which gets no acknowledgement; the stop it causes arrives as
// an ordinary stop reply.
void client::interrupt() { socket_.write_all("\x03"); }

i386_registers client::registers() { return parse_registers(register_dump()); }

std::string client::register_dump() { return request("g"); }

void client::write_register(reg r, uint32_t value) {
  ++generation_;
  // The value travels in the guest's byte order: 0x12345678 goes out as 78563412.
  expect_ok("P" + hex_number(static_cast<uint32_t>(r)) + "=" + le32_to_hex(value));
}

void client::memory_mode(bool physical) {
  if (physical_ == physical) return;
  expect_ok(physical ? "Qqemu.PhyMemMode:1" : "Qqemu.PhyMemMode:0");
  // Recorded only after the stub agreed, so a refused switch is tried again by the next access in
  // that mode.
  physical_ = physical;
}

std::string client::read_memory(uint32_t address, uint32_t length) {
  memory_mode(false);
  return read_in_mode(address, length);
}

std::string client::read_physical(uint32_t address, uint32_t length) {
  memory_mode(true);
  return read_in_mode(address, length);
}

std::string client::read_in_mode(uint32_t address, uint32_t length) {
  std::string out;
  // Each byte comes back as two hex digits: a packet size of 4096 gives chunks of 2032 bytes, so
  // 5000 bytes take reads of 2032, 2032 and 936.
  const uint32_t chunk = static_cast<uint32_t>(packet_size_ / 2 - 16);
  while (out.size() < length) {
    uint32_t at = address + static_cast<uint32_t>(out.size());
    uint32_t n = std::min<uint32_t>(chunk, length - static_cast<uint32_t>(out.size()));
    std::string reply = request("m" + hex_number(at) + "," + hex_number(n));
    if (is_error_reply(reply) || reply.empty())
      throw gdb_request_failed("cannot read guest memory at 0x" + hex_number(at) + ": '" + reply + "'");
    std::string bytes = hex_bytes(reply);
    if (bytes.empty()) throw gdb_protocol_error("empty memory reply");
    // A reply may hold fewer bytes than asked; the next request then starts where it ended.
    // Surplus bytes are dropped.
    out += bytes.substr(0, n);
  }
  return out;
}

std::optional<std::string> client::read_c_string(uint32_t address, size_t max_length, bool* cut) {
  // Read up to the next 64-byte boundary at a time, so that a short text
  // near the end of memory still reads.
  std::string text;
  bool ended = false;
  while (text.size() < max_length) {
    uint32_t at = address + static_cast<uint32_t>(text.size());
    // From 0x103A the first read takes 6 bytes, up to 0x1040, and later ones 64.
    uint32_t n = 64 - (at & 63);
    std::string bytes;
    try {
      bytes = read_memory(at, n);
    } catch (const gdb_request_failed&) {
      if (text.empty()) return std::nullopt;
      // Text already read is kept when a later block is unreadable, and reported as cut.
      break;
    }
    if (auto nul = bytes.find('\0'); nul != std::string::npos) {
      text.append(bytes, 0, nul);
      ended = true;
      break;
    }
    text += bytes;
  }
  // Blocks are read whole, so the terminator may lie past the limit: with a limit of 10 and a NUL
  // at offset 20, ten bytes return and count as cut.
  if (text.size() > max_length) {
    text.resize(max_length);
    ended = false;
  }
  if (cut) *cut = !ended;
  return text;
}

void client::write_memory(uint32_t address, std::string_view bytes) {
  memory_mode(false);
  ++generation_;
  const size_t chunk = packet_size_ / 2 - 32;
  // Chunks go out one by one, so a refusal midway throws with the earlier ones already written.
  for (size_t done = 0; done < bytes.size(); done += chunk) {
    std::string_view part = bytes.substr(done, chunk);
    uint32_t at = address + static_cast<uint32_t>(done);
    expect_ok("M" + hex_number(at) + "," + hex_number(static_cast<uint32_t>(part.size())) + ":" + to_hex(part));
  }
}

void client::insert_breakpoint(uint32_t address) { expect_ok("Z0," + hex_number(address) + ",1"); }

void client::remove_breakpoint(uint32_t address) { expect_ok("z0," + hex_number(address) + ",1"); }

}  // namespace tovrask::qemu::gdb
