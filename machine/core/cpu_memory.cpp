// Physical memory as the engine sees it: host-backed RAM, read-only ranges and empty ranges.
#include "core/engine.h"

#include <cstring>

namespace tovrask {

namespace {

// Read-only memory is the engine's device memory: reads come from the host
// bytes, writes go nowhere.
uint64_t rom_read(uc_engine*, uint64_t offset, unsigned size, void* host) {
  // Zeroed first because the copy fills only the low size bytes: on a little-endian host, a 2-byte
  // read of 34 12 gives 0x1234.
  uint64_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(host) + offset, size);
  return v;
}
void ignored_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
// The engine uses the low size bytes, so a 1-byte read gives 0xFF and a 4-byte read 0xFFFFFFFF.
uint64_t void_read(uc_engine*, uint64_t, unsigned, void*) { return ~uint64_t(0); }

uint64_t device_read(uc_engine*, uint64_t offset, unsigned size, void* d) {
  auto& dev = *static_cast<engine_state::device*>(d);
  return guarded(*dev.engine, [&] { return uint64_t(dev.read(static_cast<uint32_t>(offset), size)); }, uint64_t(0));
}
void device_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* d) {
  auto& dev = *static_cast<engine_state::device*>(d);
  // The comma makes the lambda yield true, since guarded needs a value to return; nobody reads it.
  guarded(*dev.engine, [&] { return dev.write(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value)), true; }, false);
}

} // namespace

void cpu::map(uint32_t address, uint32_t size, void* host, bool read_only) {
  // The read-only branch does not use plain memory without write permission, because a store there
  // would stop the run with an error instead of being ignored.
  if (read_only) check(uc_mmio_map(engine_->uc, address, size, rom_read, host, ignored_write, nullptr), "mapping read-only memory");
  else check(uc_mem_map_ptr(engine_->uc, address, size, UC_PROT_READ | UC_PROT_WRITE, host), "mapping physical memory");
}

// The size is 64-bit so that a range can span the whole 4 GB, 0x100000000 bytes.
void cpu::map_void(uint32_t address, uint64_t size) {
  check(uc_mmio_map(engine_->uc, address, size, void_read, nullptr, ignored_write, nullptr), "mapping an empty range");
}

} // namespace tovrask

namespace tovrask {

void cpu::map_device(uint32_t address, uint32_t size, device_read_fn read, device_write_fn write) {
  // On the heap because Unicorn keeps the raw pointer for as long as the range is mapped.
  auto d = std::make_unique<engine_state::device>(engine_state::device{std::move(read), std::move(write), engine_.get()});
  check(uc_mmio_map(engine_->uc, address, size, device_read, d.get(), device_write, d.get()), "mapping a device");
  // Recorded only once the mapping succeeded; if check throws, d frees the device and devices is
  // unchanged.
  engine_->devices[address] = std::move(d);
}

void cpu::unmap(uint32_t address, uint32_t size) {
  // The engine lets go of the range before the device is destroyed, as its callbacks hold a
  // pointer to it. The entry is found by the start address given to map_device; for a range that
  // is no device, erase does nothing.
  check(uc_mem_unmap(engine_->uc, address, size), "unmapping a range");
  engine_->devices.erase(address);
}

} // namespace tovrask
