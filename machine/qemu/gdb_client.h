// A small GDB remote-protocol client for QEMU's gdbstub (i386, all-stop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deadline.h"
#include "gdb/packet.h"
#include "unix_socket.h"

namespace tovrask::qemu::gdb {

// The shared codec: frame, stream_decoder, event and the hex helpers.
using namespace tovrask::gdb;

// The first 16 registers of the i386 "g" dump, in the stub's order.
struct i386_registers {
  uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags, cs, ss, ds, es, fs, gs;
};
enum class reg : unsigned { eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags, cs, ss, ds, es, fs, gs };

// Why the target stopped, from a stop-reply packet.
struct stop_reply {
  enum class kind { signal, exited, terminated };
  kind what;
  int code;  // signal number (5 = trap) or exit status
};
// Parses "T05...", "S05", "W00", "X09"; throws gdb_protocol_error otherwise.
stop_reply parse_stop_reply(std::string_view payload);
// The 16 registers from a "g" reply; throws gdb_protocol_error when short.
i386_registers parse_registers(std::string_view payload);

class client {
public:
  // Handshake: qSupported, the halt reason, and the target description.
  // QEMU refuses register writes until the description has been read.
  client(unix_socket socket, deadline limit);

  void set_deadline(deadline limit) { limit_ = limit; }

  // One request and its reply payload, acknowledged both ways.
  std::string request(std::string_view payload);

  stop_reply resume();  // "c": runs until the next stop
  stop_reply step();    // "s": one instruction
  // Sends the interrupt byte; the stop reply is then read by wait_stop().
  void interrupt();
  stop_reply wait_stop();

  i386_registers registers();
  // The whole "g" reply: every register in the stub's order, as hex.
  std::string register_dump();
  void write_register(reg r, uint32_t value);
  // Exactly length bytes of linear memory (as the stub walks the paging in
  // force), or throws gdb_request_failed.
  std::string read_memory(uint32_t address, uint32_t length);
  // The same of physical memory, in QEMU's own physical-memory mode
  // ("Qqemu.PhyMemMode:1"), which stays on until the next linear access;
  // throws gdb_request_failed when the stub has no such mode.
  std::string read_physical(uint32_t address, uint32_t length);
  // The NUL-terminated text at address, at most max_length bytes long;
  // nullopt if the memory cannot be read at all. cut (if given) tells
  // whether the bound or unreadable memory came before the NUL.
  std::optional<std::string> read_c_string(uint32_t address, size_t max_length, bool* cut = nullptr);
  // Writes the bytes ("M"), in packets the stub accepts; throws
  // gdb_request_failed when the stub refuses.
  void write_memory(uint32_t address, std::string_view bytes);

  void insert_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);

  // Counts what may change the target's state: each resume, step and write.
  unsigned long generation() const { return generation_; }
  // A target description file the stub serves, by name ("target.xml" or
  // one it includes).
  std::string read_feature(std::string_view annex);

  const std::string& target_xml() const { return target_xml_; }
  unsigned long exchanges() const { return exchanges_; }

private:
  void send_packet(std::string_view payload);
  bool acknowledged();  // true on '+', false on '-'
  std::string receive_packet();
  void expect_ok(std::string_view request_text);
  void memory_mode(bool physical);
  std::string read_in_mode(uint32_t address, uint32_t length);

  unix_socket socket_;
  deadline limit_;
  stream_decoder decoder_;
  size_t packet_size_ = 1000;
  std::string target_xml_;
  unsigned long exchanges_ = 0;
  unsigned long generation_ = 0;
  bool physical_ = false; // QEMU's physical-memory mode is on
};

}  // namespace tovrask::qemu::gdb
