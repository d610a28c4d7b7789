// The packet layer of the stub: acknowledgements, retransmission, interrupts while the guest runs, the session's end.
#include "gdb/stub.h"

namespace tovrask::gdb {

namespace {
constexpr int wait_slice_ms = 200; // between looks at the listener while gdb thinks
// Packets kept while the guest runs. gdb sends none then (all-stop mode);
// a peer that floods is not answered for the rest, and cannot grow the queue.
constexpr size_t max_pending = 64;
// gdb sends its first packet as soon as it connects; a client silent this
// long gives way to one waiting behind it, and one a moment slower does not.
constexpr auto silent_client = std::chrono::milliseconds(500);
} // namespace

std::optional<std::string> stub::first_packet(const std::function<bool()>& give_up) {
  for (;;) {
    unique_fd client = listener_.accept_client(give_up);
    if (!client) return std::nullopt;
    connection_.emplace(std::move(client));
    connected_at_ = std::chrono::steady_clock::now();
    decoder_ = stream_decoder{packet_size};
    last_sent_.clear();
    no_ack_ = false;
    if (auto packet = next_packet()) return packet;
  }
}

session_end stub::serve(const std::function<bool()>& give_up) {
  auto packet = first_packet(give_up);
  if (!packet) return session_end::abandoned;
  attached_ = true;
  commands_.stopped(history_ ? target_.start() : target_.guest().attach(*this));
  session_end how = session_end::lost;
  for (; packet; packet = next_packet()) {
    if (*packet == "QStartNoAckMode") {
      send("OK");
      no_ack_ = true;
      continue;
    }
    response r = commands_.handle(*packet);
    for (auto& text : r.console) send("O" + to_hex(text));
    if (r.then == response::action::kill) {
      if (!r.reply.empty()) send(r.reply);
      how = session_end::killed;
      break;
    }
    send(r.reply);
    if (r.then == response::action::detach) {
      how = session_end::detached;
      break;
    }
    if (r.ended) { // gdb takes W as the inferior's end and lets go
      how = session_end::finished;
      break;
    }
  }
  connection_.reset();
  target_.clear_points();
  if (how != session_end::killed)
    while (!guest().finished()) guest().resume(false);
  return how;
}

void stub::send(const std::string& payload) {
  last_sent_ = frame(payload);
  connection_->send(last_sent_);
}

std::optional<event> stub::next_event() {
  if (!pending_.empty()) {
    event e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }
  return decoder_.next();
}

std::optional<std::string> stub::next_packet() {
  for (;;) {
    while (auto e = next_event()) {
      switch (e->what) {
      case event::kind::packet:
        if (!no_ack_) connection_->send("+");
        if (e->notification) continue;
        return std::move(e->payload);
      case event::kind::bad_packet:
        // Without acknowledgements gdb will not send it again: it gets an
        // error for an answer instead of a wait.
        if (no_ack_) send("E01");
        else connection_->send("-");
        continue;
      case event::kind::nack:
        if (!last_sent_.empty()) connection_->send(last_sent_);
        continue;
      case event::kind::ack:
      case event::kind::interrupt: // late: the guest has stopped already
        continue;
      }
    }
    if (attached_) listener_.refuse_waiting();
    else if (decoder_.idle() && std::chrono::steady_clock::now() - connected_at_ >= silent_client && listener_.waiting())
      return std::nullopt;
    auto bytes = connection_->receive(wait_slice_ms);
    if (!bytes) return std::nullopt;
    decoder_.feed(*bytes);
  }
}

// While the guest runs: an interrupt byte stops it; anything else waits.
bool stub::interrupt_requested() {
  if (!connection_ || !connection_->open()) return false;
  listener_.refuse_waiting();
  auto bytes = connection_->receive(0);
  if (!bytes || bytes->empty()) return false;
  decoder_.feed(*bytes);
  bool stop = false;
  while (auto e = decoder_.next()) {
    if (e->what == event::kind::interrupt) stop = true;
    else if (pending_.size() < max_pending) pending_.push_back(std::move(*e));
  }
  return stop;
}

} // namespace tovrask::gdb
