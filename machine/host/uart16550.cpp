// The 16550's register file by offset and DLAB, loopback, and the capped stream of what was sent.
#include "host/uart16550.h"

namespace tovrask {

namespace {
constexpr uint8_t LSR_DATA_READY = 0x01, LSR_THR_EMPTY = 0x20, LSR_IDLE = 0x40;
constexpr uint8_t IIR_NONE = 0x01, IIR_THR_EMPTY = 0x02, IIR_DATA = 0x04, IIR_FIFOS = 0xC0, FCR_ENABLE = 0x01;
constexpr uint8_t IER_DATA = 0x01, IER_THR_EMPTY = 0x02;
// MSR with the lines of a connected terminal: DCD, DSR and CTS.
constexpr uint8_t MSR_CONNECTED = 0xB0;
} // namespace

void uart16550::transmit(uint8_t byte) {
  if (loopback()) {
    received_ = byte;
  } else if (sent_.size() < max_bytes) {
    sent_.push_back(static_cast<char>(byte));
  } else {
    ++dropped_;
  }
}

uint8_t uart16550::interrupt_id() const {
  if ((ier_ & IER_DATA) && received_) return IIR_DATA;
  if ((ier_ & IER_THR_EMPTY) && thr_pending_) return IIR_THR_EMPTY;
  return IIR_NONE;
}

void uart16550::update_line() {
  const bool now = interrupt_id() != IIR_NONE;
  if (now && !line_ && raise_) raise_();
  line_ = now;
}

uint32_t uart16550::in(uint16_t port, unsigned size) {
  uint8_t v = 0;
  switch (port - com1) {
  case 0:
    if (dlab()) v = dll_;
    else v = received_.value_or(0), received_.reset();
    break;
  case 1: v = dlab() ? dlm_ : ier_; break;
  case 2:
    v = interrupt_id() | (fcr_ & FCR_ENABLE ? IIR_FIFOS : 0);
    if ((v & 0x0F) == IIR_THR_EMPTY) thr_pending_ = false;
    break;
  case 3: v = lcr_; break;
  case 4: v = mcr_; break;
  case 5: v = LSR_THR_EMPTY | LSR_IDLE | (received_ ? LSR_DATA_READY : 0); break;
  case 6:
    // In loopback MCR's DTR, RTS, OUT1 and OUT2 (bits 0-3) come back as
    // DSR, CTS, RI and DCD (bits 5, 4, 6, 7; PC16550D data sheet, MCR bit 4).
    v = loopback() ? static_cast<uint8_t>((mcr_ & 0x01) << 5 | (mcr_ & 0x02) << 3 | (mcr_ & 0x0C) << 4) : MSR_CONNECTED;
    break;
  default: v = scratch_; break;
  }
  update_line();
  return size == 1 ? v : v | (floating_bus(size) & ~0xFFu);
}

void uart16550::out(uint16_t port, unsigned, uint32_t value) {
  auto v = static_cast<uint8_t>(value);
  switch (port - com1) {
  case 0:
    if (dlab()) {
      dll_ = v;
      break;
    }
    // The write takes the interrupt away; the byte goes at once, and the
    // empty THR gives it back: one edge a byte.
    thr_pending_ = false;
    update_line();
    transmit(v);
    thr_pending_ = true;
    break;
  case 1:
    if (dlab()) {
      dlm_ = v;
      break;
    }
    if ((v & IER_THR_EMPTY) != (ier_ & IER_THR_EMPTY)) thr_pending_ = (v & IER_THR_EMPTY) != 0; // the THR is always empty
    ier_ = v & 0x0F;
    break;
  case 2: fcr_ = v & 0xC9; break; // the FIFO-reset bits clear themselves
  case 3: lcr_ = v; break;
  case 4: mcr_ = v & 0x1F; break;
  case 5:
  case 6: break; // LSR and MSR are read-only in use
  default: scratch_ = v; break;
  }
  update_line();
}

} // namespace tovrask
