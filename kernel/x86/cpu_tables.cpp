// lgdt, lidt, sgdt, sidt and ltr.
#include "boot/layout.h"
#include "x86/cpu.h"
#include "x86/descriptor.h"

extern "C" {

void load_gdt(const void* base, uint16_t limit) {
  const descriptor_register gdtr{limit, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base))};
  // The far jump makes CS come from the new table; the data segment
  // registers are reloaded for the same reason. ESP is left alone.
  asm volatile("lgdt %[gdtr]\n\t"
               "ljmp %[code], $1f\n"
               "1:\n\t"
               "movw %w[data], %%ds\n\t"
               "movw %w[data], %%es\n\t"
               "movw %w[data], %%fs\n\t"
               "movw %w[data], %%gs\n\t"
               "movw %w[data], %%ss"
               :
               : [gdtr] "m"(gdtr), [code] "i"(SEL_KERNEL_CODE), [data] "r"(SEL_KERNEL_DATA)
               : "memory"); // the CPU reads the table from memory
}

void load_idt(const void* base, uint16_t limit) {
  const descriptor_register idtr{limit, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base))};
  asm volatile("lidt %0" : : "m"(idtr) : "memory");
}

uint32_t read_gdt_base() {
  descriptor_register gdtr;
  asm volatile("sgdt %0" : "=m"(gdtr));
  return gdtr.base;
}

uint32_t read_idt_base() {
  descriptor_register idtr;
  asm volatile("sidt %0" : "=m"(idtr));
  return idtr.base;
}

void load_task_register(uint16_t selector) {
  asm volatile("ltr %0" : : "rm"(selector) : "memory"); // sets the busy bit in the GDT
}

} // extern "C"
