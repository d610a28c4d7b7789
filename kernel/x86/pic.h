// The two cascaded Intel 8259A interrupt controllers.
#pragma once

#include <stdint.h>

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_DATA 0x21
#define PIC_SLAVE_CMD 0xA0
#define PIC_SLAVE_DATA 0xA1

#define PIC_MASTER_VECTOR_BASE 0x20
#define PIC_SLAVE_VECTOR_BASE 0x28

extern "C" {
void pic_init();
void pic_program(uint8_t master_base, uint8_t slave_base);
// Takes the line number, 0 to 15, not the vector; larger values send nothing.
void pic_ack_irq(uint8_t irq);
void pic_ack_master();
// Also acknowledges the master's cascade line, after the slave.
void pic_ack_slave();
}
