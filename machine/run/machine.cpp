// Building the machine: its settings checked, memory and the engine set up for guest or host mode, and the engine kept afterwards.
#include "run/machine.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "core/hex.h"
#include "guest/guest_space.h"
#include "host/host_layout.h"
#include "host/host_space.h"
#include "run/machine_debug.h"

namespace tovrask {

machine::machine(const program& image, machine_config config)
    : image_(image), config_(checked(std::move(config), image)),
      engine_(take_engine(config_.memory, config_.mode, hooks_key(), config_.cpu)), memory_(engine_->memory), hv_(config_.fault),
      main_counter_(decoder_, [this](uint32_t a, uint32_t n) { return block_code(a, n); }, image.sites.starts),
      call_counter_(decoder_, [this](uint32_t a, uint32_t n) { return block_code(a, n); }, image.sites.starts),
      cpu_(engine_->cpu), screen_(memory_, decoder_, cpu_, generation_of(config_.cpu)) {
  try {
    if (config_.mode == boot_mode::host) host_setup();
    else guest_setup();
    write_patches();
  } catch (...) {
    // A layout no loader would build costs a served engine nothing: it has
    // not run, its translations and the ranges to forget are as the last run
    // left them, and the next run clears its memory. A fresh one may hold
    // banks the CPU has not mapped, and goes.
    if (engine_->used) keep_engine(std::move(engine_));
    throw;
  }

  fresh_engine_ = !engine_->used;
  if (!engine_->used) {
    for (auto& b : memory_.banks()) cpu_.map(b.base, b.size, b.host, b.read_only);
    if (config_.mode == boot_mode::guest) map_unbacked_guest_space();
    cpu_.remember_initial_state();
  } else {
    cpu_.restore_initial_state();
    // The context holds no TLB: what the last run's page tables mapped would
    // still stand (a hypervisor's guest at 1 MiB, where the hypervisor's own
    // entry lies), and the first block would be fetched through them.
    if (config_.mode == boot_mode::host) cpu_.forget_all_code();
  }
  engine_->used = true;
  if (config_.mode == boot_mode::host) {
    map_apics();
    reset_processor_msrs();
    cpu_.load_gdtr(host_layout::loader_gdt, host_layout::loader_gdt_limit);
    cpu_.write(reg::cr0, host_layout::entry_cr0);
    cpu_.write(reg::eflags, host_layout::entry_eflags);
    cpu_.write(reg::eax, multiboot::loader_magic);
    cpu_.write(reg::ebx, loader_data_.info_address);
  } else {
    cpu_.load_gdtr(layout::gdt, layout::gdt_limit);
    cpu_.write(reg::cr3, tables_->directory());
    cpu_.write(reg::cr0, 0x80010001); // PG, WP (stores honour read-only pages at every level), PE
    cpu_.write(reg::ebx, config_.ebx());
    cpu_.write(reg::ecx, config_.ecx());
  }

  magic_bus_.attach(sim_device::first_code, sim_device::last_code, "simulator", sim_);
  if (config_.mode == boot_mode::host) {
    port_bus_.attach(pic_pair::master_command, pic_pair::master_data, "8259A master", pic_);
    port_bus_.attach(pic_pair::slave_command, pic_pair::slave_data, "8259A slave", pic_);
    port_bus_.attach(post_code_port::port, post_code_port::port, "POST code", post_code_);
    port_bus_.attach(pit8254::counter0, pit8254::control, "8254 timer", pit_);
    port_bus_.attach(pit8254::port_b, pit8254::port_b, "port B", pit_);
    port_bus_.attach(uart16550::com1, uart16550::last, "COM1", uart_);
    port_bus_.attach(cmos_rtc::index_port, cmos_rtc::data_port, "CMOS clock", rtc_);
    port_bus_.attach(debug_exit_port::port, debug_exit_port::last, "debug exit", debug_exit_);
    port_bus_.attach(vga_crtc::index_port, vga_crtc::data_port, "VGA CRT controller", crtc_);
    port_bus_.attach(i8042::data_port, i8042::data_port, "keyboard controller", kbc_);
    port_bus_.attach(i8042::command_port, i8042::command_port, "keyboard controller", kbc_);
    port_bus_.attach(reset_ports::system_control, reset_ports::system_control, "system control port", reset_);
    port_bus_.attach(reset_ports::reset_control, reset_ports::reset_control, "reset control", reset_);
  } else {
    trap_bus_.attach(hypervisor::trap_vector, hypervisor::trap_vector, "hypercall", hv_);
  }
  if (config_.mode == boot_mode::guest && !config_.hosted_guest)
    if (auto sites = test_chain_sites::of(image_.image)) model_chain_.emplace(std::move(*sites), &chain_read, this);
  if (config_.hosted_guest) {
    acts_ = std::make_unique<guest_acts>(config_.hosted_guest->image.symbols(), static_cast<guest_acts::probe&>(*this));
    if (auto sites = test_chain_sites::of(config_.hosted_guest->image)) acts_->check_chain(std::move(*sites));
    outcome_.hosted.emplace();
  }
  install_hooks();
  const program& judged = config_.hosted_guest ? *config_.hosted_guest : image_;
  for (const char* name : {"test_main", "panic", "double_fault_handler"})
    if (!judged.image.symbols().find(name)) outcome_.missing_symbols.push_back(name);
}

// The engine checks for memory by linear address before it walks the page
// tables, and stops in the middle of a block (EIP not yet the faulting
// instruction's) where there is none. Every page the hypervisor maps has
// memory; the rest of the space gets an empty range, so that the walk
// raises the page fault of the processor, at the instruction.
void machine::map_unbacked_guest_space() {
  uint64_t at = 0;
  auto banks = memory_.banks();
  std::sort(banks.begin(), banks.end(), [](auto& a, auto& b) { return a.base < b.base; });
  for (auto& b : banks) {
    if (b.base > at) cpu_.map_void(static_cast<uint32_t>(at), b.base - at);
    at = uint64_t(b.base) + b.size;
  }
  if (at < (uint64_t(1) << 32)) cpu_.map_void(static_cast<uint32_t>(at), (uint64_t(1) << 32) - at);
}

void machine::guest_setup() {
  image_.image.check_fits(config_.memory);
  if (!engine_->used) add_guest_banks(memory_, config_.memory);
  tables_ = std::make_unique<page_tables>(memory_, layout::table_pool, layout::table_pool_size);
  user_ = std::make_unique<user_view>(memory_, *tables_);
  map_guest_space(*tables_, config_.memory, config_.fault == hv_fault::page_writable);
  image_.image.load_into(memory_);
  write_monitor(memory_, entry_registers{guest_boot_magic, config_.ebx(), config_.ecx(), image_.image.entry(), config_.memory,
                                         layout::eflags_if | layout::eflags_reserved});
}

// Translations of code a patch changed, in this run or the engine's last
// one, are dropped: the engine would otherwise run the old bytes.
void machine::write_patches() {
  std::vector<std::pair<uint32_t, uint32_t>> now;
  for (auto& p : config_.patches) {
    if (p.bytes.empty()) continue;
    auto size = static_cast<uint32_t>(p.bytes.size());
    if (!memory_.contains(p.address, size))
      throw std::invalid_argument("patch at " + hex(p.address) + " of " + std::to_string(size) + " bytes lies outside memory");
    // The guest's memory only: not the hypervisor's tables and code, nor the
    // loader's ROM.
    uint64_t end = uint64_t(p.address) + size;
    bool guest_memory = config_.mode == boot_mode::host ? end <= host_layout::rom_base || p.address >= host_layout::extended_base
                                                        : end <= config_.memory;
    if (!guest_memory)
      throw std::invalid_argument("patch at " + hex(p.address) + " of " + std::to_string(size) + " bytes lies outside the guest's memory (" +
                                  (config_.mode == boot_mode::host ? "in the loader's ROM" : "RAM is [0, " + hex(config_.memory) + ")") + ")");
    std::memcpy(memory_.bytes(p.address, size).data(), p.bytes.data(), size);
    now.emplace_back(p.address, p.address + size - 1);
  }
  if (engine_->used) {
    // Host mode's ranges are physical, and the CPU is still as the last run
    // left it: a hypervisor's paging at its guest's CPL, which may map none
    // of them (a lookup it refuses raises a fault into the next run).
    if (config_.mode == boot_mode::host) {
      std::vector<std::pair<uint32_t, uint32_t>> both = engine_->patched;
      both.insert(both.end(), now.begin(), now.end());
      if (!both.empty()) cpu_.forget_physical_code(both);
    } else {
      for (auto* ranges : {&engine_->patched, &now})
        for (auto [first, last] : *ranges) cpu_.forget_code(first, last);
    }
  }
  engine_->patched = std::move(now);
}

uint32_t machine::entry_address() const { return config_.mode == boot_mode::host ? host_layout::loader_code : layout::entry_stub; }

// A host-mode kernel's code lies where its paging puts it; the in-process
// hypervisor maps its guest one to one.
std::string machine::block_code(uint32_t address, uint32_t size) const {
  if (config_.mode == boot_mode::host) return user_->read_bytes(address, size);
  if (!memory_.contains(address, size)) return {};
  auto b = memory_.bytes(address, size);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

uint32_t machine::call_return_address() const { return layout::sentinel; }

// Code the run changed (the guest's own stores, a string copy, a patch) has
// translations that the next run, with the image loaded afresh, must not
// use: every stretch of bytes that differs from the file is forgotten then.
// Only translations that overlap such a stretch go (the engine's own rule
// for stores), so the boot tables' busy and accessed bits cost nothing.
machine::~machine() {
  screen_.settle();
  breakpoint_.reset();
  debug_.reset();
  engine_->owner = nullptr;
  auto changed = [&](uint32_t base, std::span<const uint8_t> file) {
    const auto size = static_cast<uint32_t>(file.size());
    if (!size || !memory_.contains(base, size)) return;
    auto now = memory_.bytes(base, size);
    for (uint32_t at = 0; at < size;) {
      auto d = std::mismatch(now.begin() + at, now.end(), file.begin() + at);
      if (d.first == now.end()) break;
      uint32_t first = static_cast<uint32_t>(d.first - now.begin()), last = first;
      while (last + 1 < size && now[last + 1] != file[last + 1]) ++last;
      engine_->patched.emplace_back(base + first, base + last);
      at = last + 1;
    }
  };
  for (auto& g : image_.image.segments())
    if (g.executable) changed(config_.mode == boot_mode::host ? g.physical_address : g.address, image_.image.file_bytes(g.file_offset, g.file_size));
  // What the loader placed (a hosted guest's file among the modules) the
  // next run finds placed afresh: code a hypervisor ran from there, and
  // that changed, must go too.
  for (auto& p : loader_data_.pieces) changed(p.address, p.bytes);
  keep_engine(std::move(engine_));
}

machine_config machine::checked(machine_config c, const program&) {
  if (c.mode == boot_mode::host) {
    c.memory = c.host_memory.value_or(host_ram_top(c.loader));
    if (c.memory < host_layout::min_top || c.memory > host_layout::max_top || c.memory % page_tables::page_size)
      throw std::invalid_argument("host memory must be a multiple of 4 KiB from 2 MiB to 3 GiB");
    return c;
  }
  if (c.memory < layout::min_memory || c.memory > layout::max_memory || c.memory % page_tables::page_size)
    throw std::invalid_argument("guest memory must be a multiple of 4 KiB from 2 MiB to 512 MiB");
  return c;
}

} // namespace tovrask
