// The stub's command layer: one packet from gdb in, the packets to send back and what to do next out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/target.h"

namespace tovrask::gdb {

// The largest packet body the stub takes or sends, as qSupported tells gdb.
inline constexpr size_t packet_size = 0x4000;

struct response {
  enum class action { answer, detach, kill };
  std::vector<std::string> console; // monitor output, each sent as an 'O' packet first
  std::string reply;                // the answer (none for 'k')
  action then = action::answer;
  bool ended = false;               // the reply says the run is over (W)
};

class commands {
public:
  explicit commands(target& t) : t_(t) {}

  // c, s and vCont resume the machine here and answer when it stops.
  response handle(std::string_view packet);
  // The stop reply for the machine's state now: T05, T02, T05watch:..., or W.
  std::string stop_reply() const;
  void stopped(const debug_stop& s) {
    last_ = s;
    at_begin_ = false;
  }

private:
  std::string read_registers() const;
  std::string write_registers(std::string_view hex);
  std::string read_memory(std::string_view args) const;
  std::string write_memory(std::string_view args, bool binary);
  std::string point(std::string_view args, bool insert);
  std::string features(std::string_view args) const;
  response resume(bool step);
  response reverse(bool step);
  std::optional<std::string> history_monitor(std::string_view command);
  std::string last_write(std::string_view args);
  std::string last_register(std::string_view name);
  response query(std::string_view packet);
  response v_packet(std::string_view packet);

  target& t_;
  debug_stop last_{debug_stop::kind::breakpoint};
  bool at_begin_ = false; // gone back as far as the history reaches
};

// qRcmd's commands: the text gdb's `monitor` prints.
std::string monitor(const machine& m, std::string_view command);

} // namespace tovrask::gdb
