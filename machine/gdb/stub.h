// The machine's GDB stub: one gdb client over loopback TCP, served from the entry point to the end of the run.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "gdb/commands.h"
#include "gdb/packet.h"
#include "gdb/target.h"
#include "gdb/tcp.h"
#include "run/machine.h"

namespace tovrask::gdb {

// How the session ended. After a detach or a lost connection the run has
// gone on to its end without breakpoints; after a kill it stands where it was.
// Abandoned: `give_up` said so before any client sent a packet; the machine
// has not started.
enum class session_end { finished, detached, lost, killed, abandoned };

class stub final : private debug_port {
public:
  stub(machine& m, tcp_listener& listener) : listener_(listener), target_(m), commands_(target_) {}
  // A run gdb can take back: the stub builds the machine, and again for
  // each way back, from `make` (gdb/history.h).
  stub(history::maker make, tcp_listener& listener)
      : listener_(listener), history_(std::make_unique<history>(std::move(make), static_cast<debug_port&>(*this))), target_(*history_), commands_(target_) {}

  // Waits for gdb to connect, stops the machine at the image's entry point
  // and serves gdb's requests. A client attaches with its first packet: one
  // that leaves before it (a script probing the port) is not an attach, and
  // the stub listens for the next; one silent for half a second makes way
  // for a newcomer. A second client is turned away while the first is attached.
  session_end serve(const std::function<bool()>& give_up = {});

  // The machine as the session left it: after going back, not the first one.
  machine& guest() { return target_.guest(); }

private:
  bool interrupt_requested() override;
  std::optional<std::string> first_packet(const std::function<bool()>& give_up); // nullopt: abandoned
  std::optional<event> next_event();
  std::optional<std::string> next_packet(); // nullopt: the connection is lost
  void send(const std::string& payload);

  tcp_listener& listener_;
  std::unique_ptr<history> history_;
  target target_;
  commands commands_;
  std::optional<tcp_connection> connection_;
  stream_decoder decoder_{packet_size};
  std::deque<event> pending_; // read while the guest ran, answered after it stops
  std::string last_sent_;
  bool no_ack_ = false;
  bool attached_ = false;
  std::chrono::steady_clock::time_point connected_at_;
};

} // namespace tovrask::gdb
