// The two cascaded 8259A controllers, remapped clear of the exception vectors.
#include "x86/pic.h"
#include "x86/cpu.h"

namespace {
constexpr uint8_t ICW1_INIT_WITH_ICW4 = 0x11; // cascade, edge triggered, ICW4 follows
constexpr uint8_t ICW3_MASTER_SLAVE_ON_2 = 0x04;
constexpr uint8_t ICW3_SLAVE_IDENTITY_2 = 0x02;
constexpr uint8_t ICW4_8086 = 0x01; // 8086 mode, normal end of interrupt
constexpr uint8_t OCW2_EOI = 0x20;
constexpr uint8_t OCW2_SPECIFIC_EOI = 0x60;
constexpr uint8_t CASCADE_LINE = 2;
} // namespace

extern "C" {

void pic_init() { pic_program(PIC_MASTER_VECTOR_BASE, PIC_SLAVE_VECTOR_BASE); }

// Back to back, without io_delay: every controller since the AT copes.
void pic_program(uint8_t master_base, uint8_t slave_base) {
  port_out8(PIC_MASTER_CMD, ICW1_INIT_WITH_ICW4);
  port_out8(PIC_MASTER_DATA, master_base);
  port_out8(PIC_MASTER_DATA, ICW3_MASTER_SLAVE_ON_2);
  port_out8(PIC_MASTER_DATA, ICW4_8086);

  port_out8(PIC_SLAVE_CMD, ICW1_INIT_WITH_ICW4);
  port_out8(PIC_SLAVE_DATA, slave_base);
  port_out8(PIC_SLAVE_DATA, ICW3_SLAVE_IDENTITY_2);
  port_out8(PIC_SLAVE_DATA, ICW4_8086);

  port_out8(PIC_MASTER_CMD, OCW2_EOI);
  port_out8(PIC_SLAVE_CMD, OCW2_EOI);
  port_out8(PIC_SLAVE_DATA, 0x00); // unmask every slave line
  port_out8(PIC_MASTER_DATA, 0x00); // then every master line
}

void pic_ack_irq(uint8_t irq) {
  if (irq < 8) {
    port_out8(PIC_MASTER_CMD, OCW2_SPECIFIC_EOI | irq);
  } else if (irq < 16) {
    port_out8(PIC_SLAVE_CMD, OCW2_SPECIFIC_EOI | (irq & 7));
    port_out8(PIC_MASTER_CMD, OCW2_SPECIFIC_EOI | CASCADE_LINE);
  }
}

void pic_ack_master() { port_out8(PIC_MASTER_CMD, OCW2_EOI); }

void pic_ack_slave() {
  port_out8(PIC_SLAVE_CMD, OCW2_EOI);
  port_out8(PIC_MASTER_CMD, OCW2_SPECIFIC_EOI | CASCADE_LINE);
}

} // extern "C"
