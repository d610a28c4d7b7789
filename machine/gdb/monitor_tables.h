// gdb's `monitor` views of the processor's own structures: descriptor tables, the task state, the page tables, the screen.
#pragma once

#include <string>

#include "run/machine.h"

namespace tovrask::gdb {

std::string gdt_text(const machine& m);
std::string idt_text(const machine& m);
std::string tss_text(const machine& m);
std::string pages_text(const machine& m);
std::string screen_text(const machine& m);

} // namespace tovrask::gdb
