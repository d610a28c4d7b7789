// QMP over a unix socket: one JSON object per line in each direction.
#include "qmp_client.h"

#include "error.h"

namespace tovrask::qemu {

// The greeting has to be read before any command: execute() would throw on it, as it is neither
// event, error nor return.
qmp_client::qmp_client(unix_socket socket, deadline limit)
    : socket_(std::move(socket)), limit_(limit) {
  nlohmann::json greeting = read_message(limit_);
  if (!greeting.contains("QMP")) throw qmp_error("no QMP greeting: " + greeting.dump());
  execute("qmp_capabilities");
}

// One read may bring part of a line or several lines; what follows the first newline stays in
// pending_ for the next call.
nlohmann::json qmp_client::read_message(deadline limit) {
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
      try {
        return nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception& e) {
        throw qmp_error("unreadable QMP message: " + line);
      }
    }
    pending_ += socket_.read_some(limit);
  }
}

nlohmann::json qmp_client::execute(const std::string& command, const nlohmann::json& arguments) {
  nlohmann::json message = {{"execute", command}};
  if (!arguments.is_null()) message["arguments"] = arguments;
  socket_.write_all(message.dump() + "\n");
  // Commands carry no id, so the first message that is not an event is taken as this command's
  // reply.
  for (;;) {
    nlohmann::json reply = read_message(limit_);
    if (reply.contains("event")) {
      events_.push_back(std::move(reply));
      continue;
    }
    if (reply.contains("error")) {
      // QEMU's errors carry a "desc" text; anything else is shown as it came.
      const nlohmann::json& e = reply["error"];
      // contains() comes first because operator[] on a const object must not be given a missing
      // key.
      bool described = e.is_object() && e.contains("desc") && e["desc"].is_string();
      throw qmp_error(command + ": " + (described ? e["desc"].get<std::string>() : e.dump()));
    }
    if (reply.contains("return")) return reply["return"];
    throw qmp_error("unexpected QMP reply: " + reply.dump());
  }
}

// A closed socket or a passed deadline ends the drain quietly, but an unreadable line still throws
// qmp_error.
void qmp_client::drain_events(deadline limit) {
  try {
    for (;;) {
      // When one read brought two events, the second is already in pending_ and the socket may
      // have nothing left to show.
      if (pending_.find('\n') == std::string::npos && !socket_.readable(limit)) return;
      nlohmann::json message = read_message(limit);
      if (message.contains("event")) events_.push_back(std::move(message));
    }
  } catch (const connection_closed&) {
  } catch (const timed_out&) {
  }
}

}  // namespace tovrask::qemu
