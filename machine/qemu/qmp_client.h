// A QMP (QEMU Machine Protocol) client: commands, their results, and events.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "deadline.h"
#include "unix_socket.h"

namespace tovrask::qemu {

class qmp_client {
public:
  // Reads the greeting and leaves capabilities negotiation mode.
  qmp_client(unix_socket socket, deadline limit);

  void set_deadline(deadline limit) { limit_ = limit; }
  // Runs one command and returns its "return" value; throws qmp_error on
  // an "error" reply. Events that arrive meanwhile are kept.
  nlohmann::json execute(const std::string& command, const nlohmann::json& arguments = nullptr);
  // Reads whatever events arrive until the deadline or the socket closes.
  void drain_events(deadline limit);
  const std::vector<nlohmann::json>& events() const { return events_; }

private:
  nlohmann::json read_message(deadline limit);

  unix_socket socket_;
  deadline limit_;
  std::string pending_;
  std::vector<nlohmann::json> events_;
};

}  // namespace tovrask::qemu
