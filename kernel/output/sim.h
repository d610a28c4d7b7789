// The machine simulator's magic-instruction interface and its log.
#pragma once

// Operation codes: the base plus the operation number in EBX.
#define SIM_OP_BASE 0x0C3A0000u
#define SIM_OP_PRINT (SIM_OP_BASE + 2)
#define SIM_OP_ANNOUNCE_NAME (SIM_OP_BASE + 8)

// sim_vprintf's buffer: at most 254 characters and the NUL reach the log.
#define SIM_TEXT_SIZE 255

#ifndef __ASSEMBLER__
#include <stdarg.h>
#include <stdint.h>

extern "C" {
uint32_t sim_call(uint32_t code, uint32_t first, uint32_t second);

uint32_t sim_op_0();
uint32_t sim_op_1();
void sim_print(const char* text);
void sim_op_3();
void sim_op_4();
void sim_op_5(uint32_t first, uint32_t second);
void sim_op_6(uint32_t first);
void sim_op_7(uint32_t first, uint32_t second);
void sim_announce_name(const char* name);

void sim_vprintf(const char* format, va_list args);
void sim_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
#endif
