// The multiboot header that opens the image: it asks the loader for nothing.
#include <stdint.h>

#include "boot/layout.h"

namespace {
struct multiboot_header {
  uint32_t magic;
  uint32_t flags; // 0: load addresses come from the ELF program headers
  uint32_t checksum;
};
static_assert(sizeof(multiboot_header) == 12);
} // namespace

extern "C" {
extern const multiboot_header boot_multiboot_header;
[[gnu::section(".boot.multiboot"), gnu::used]] constinit const multiboot_header boot_multiboot_header = {
    MULTIBOOT_HEADER_MAGIC, 0, static_cast<uint32_t>(-(MULTIBOOT_HEADER_MAGIC + 0))};
}

static_assert(static_cast<uint32_t>(MULTIBOOT_HEADER_MAGIC + 0 + 0xE4524FFEu) == 0);
static_assert(static_cast<uint32_t>(-(MULTIBOOT_HEADER_MAGIC + 0)) == 0xE4524FFEu);
