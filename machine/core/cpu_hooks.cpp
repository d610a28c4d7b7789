// Hooks on the engine: one typed hook per kind of event, added by the cpu and removed with the hook object.
#include "core/engine.h"

#include <utility>

namespace tovrask {

namespace {

// Carries engine events to the machine's own callables. Each cpu method at the end builds a hook
// object, and add or add_insn registers it with Unicorn, passing the object's own address as user
// data. When the event comes, Unicorn calls that type's static call, which casts the pointer back,
// narrows the arguments and runs fn_ through guarded. The caller owns the returned object;
// destroying it removes the hook, so the engine must still be open then.
template <typename Fn> class typed_hook : public hook {
public:
  typed_hook(engine_state& e, Fn fn) : hook(e), fn_(std::move(fn)) {}
  Fn fn_;
};

struct code_hook : typed_hook<code_fn> {
  using typed_hook::typed_hook;
  // The lambda's 0 carries nothing: guarded hands back a value, so a callback without a result
  // returns a dummy. The same goes for the other hooks that discard it.
  static void call(uc_engine*, uint64_t address, uint32_t, void* self) {
    auto* h = static_cast<code_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint32_t>(address)); return 0; }, 0);
  }
};

struct block_hook : typed_hook<block_fn> {
  using typed_hook::typed_hook;
  // Runs on entry to a block, also when the block was translated earlier; size is the block's
  // length in bytes.
  static void call(uc_engine*, uint64_t address, uint32_t size, void* self) {
    auto* h = static_cast<block_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint32_t>(address), size); return 0; }, 0);
  }
};

struct interrupt_hook : typed_hook<interrupt_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uint32_t vector, void* self) {
    auto* h = static_cast<interrupt_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(vector); return 0; }, 0);
  }
};

struct invalid_hook : typed_hook<invalid_fn> {
  using typed_hook::typed_hook;
  // The result goes back to Unicorn: true resumes the run, false ends it with an
  // invalid-instruction error. The fallback is false, so a callback that fails does not resume.
  static bool call(uc_engine*, void* self) {
    auto* h = static_cast<invalid_hook*>(self);
    return guarded(h->engine_, [&] { return h->fn_(); }, false);
  }
};

struct unmapped_hook : typed_hook<unmapped_fn> {
  using typed_hook::typed_hook;
  static bool call(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
    auto* h = static_cast<unmapped_hook*>(self);
    // One registration covers all three kinds of unmapped access, so the kind is recovered here;
    // whatever is neither a write nor a fetch counts as a read.
    memory_access a = type == UC_MEM_WRITE_UNMAPPED ? memory_access::write
                      : type == UC_MEM_FETCH_UNMAPPED ? memory_access::fetch
                                                      : memory_access::read;
    // The callback only learns of the access; its result, if it has one, has no influence on the
    // run.
    guarded(h->engine_, [&] { h->fn_(a, static_cast<uint32_t>(address)); return 0; }, 0);
    return false; // never backed later: the run stops
  }
};

struct port_in_hook : typed_hook<port_in_fn> {
  using typed_hook::typed_hook;
  static uint32_t call(uc_engine*, uint32_t port, int size, void* self) {
    auto* h = static_cast<port_in_hook*>(self);
    // The guest gets the callback's value in AL, AX or EAX, by size. The fallback is all ones, the
    // same pattern an empty memory range reads as.
    return guarded(h->engine_, [&] { return h->fn_(static_cast<uint16_t>(port), static_cast<unsigned>(size)); }, 0xFFFFFFFFu);
  }
};

// Memory is mapped without the engine's execute permission, so that every
// fetch of its translator comes here; the fetch is then allowed.
struct fetch_hook : typed_hook<fetch_fn> {
  using typed_hook::typed_hook;
  static bool call(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
    auto* h = static_cast<fetch_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint32_t>(address), static_cast<uint32_t>(size)); return 0; }, 0);
    // Returned whatever the callback did. A false here would turn the fetch into a protection
    // error and end the run.
    return true;
  }
};

// The engine keeps EIP exact at accesses while any memory hook exists; this
// one watches a single byte and does nothing.
struct exact_eip_hook : typed_hook<int> {
  using typed_hook::typed_hook;
  // Fn is int because there is nothing to call; fn_ merely holds the 0 passed at registration.
  static void call(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
};

// A CPUID hook returns 1 to skip the engine's own answer.
struct cpuid_hook : typed_hook<cpuid_fn> {
  using typed_hook::typed_hook;
  static int call(uc_engine* uc, void* self) {
    auto* h = static_cast<cpuid_hook*>(self);
    return guarded(h->engine_, [&] {
      // CPUID takes its leaf from EAX and its subleaf from ECX. Both must be read before the
      // answer is written, since the answer overwrites these registers.
      uint32_t leaf = 0, subleaf = 0;
      uc_reg_read(uc, UC_X86_REG_EAX, &leaf);
      uc_reg_read(uc, UC_X86_REG_ECX, &subleaf);
      auto a = h->fn_(leaf, subleaf);
      // With no answer the registers are still untouched, and 0 lets the engine execute the CPUID
      // itself.
      if (!a) return 0;
      // All four are written, as a real CPUID replaces all four; leaving one out would show the
      // guest a stale value.
      uc_reg_write(uc, UC_X86_REG_EAX, &a->eax);
      uc_reg_write(uc, UC_X86_REG_EBX, &a->ebx);
      uc_reg_write(uc, UC_X86_REG_ECX, &a->ecx);
      uc_reg_write(uc, UC_X86_REG_EDX, &a->edx);
      return 1;
    }, 0);
  }
};

struct port_out_hook : typed_hook<port_out_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
    auto* h = static_cast<port_out_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint16_t>(port), static_cast<unsigned>(size), value); return 0; }, 0);
  }
};

struct access_hook : typed_hook<access_fn> {
  using typed_hook::typed_hook;
  // Unicorn calls this before the access is carried out, so at a write the memory still holds its
  // old content. The value being stored is the unnamed int64_t and is not passed on.
  static void call(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
    auto* h = static_cast<access_hook*>(self);
    memory_access a = type == UC_MEM_WRITE ? memory_access::write : memory_access::read;
    guarded(h->engine_, [&] { h->fn_(a, static_cast<uint32_t>(address), static_cast<unsigned>(size)); return 0; }, 0);
  }
};

// A hook on one kind of instruction: UC_HOOK_INSN takes the instruction as
// an extra argument.
template <typename H, typename Fn, typename Cb>
std::unique_ptr<hook> add_insn(engine_state& e, Cb cb, Fn fn, int instruction) {
  // The object exists before the registration because its address is the user data. It lives on
  // the heap so that this address stays the same while the unique_ptr is moved out to the caller.
  auto h = std::make_unique<H>(e, std::move(fn));
  uc_hook handle = 0;
  // The range 1, 0 has its start above its end, which Unicorn takes as every address.
  check(uc_hook_add(e.uc, &handle, UC_HOOK_INSN, reinterpret_cast<void*>(cb), h.get(), 1, 0, instruction), "adding a hook");
  // Gives the object the handle that ~hook later passes to uc_hook_del.
  h->bind(handle);
  return h;
}

// For the kinds without an extra argument. The cast to void* drops the type of cb, so the compiler
// cannot notice a call whose parameters do not match what Unicorn passes for this type; the two
// must be kept in step by hand. Both ends of first to last are included, and first above last
// means every address, as with the 1, 0 used below.
template <typename H, typename Fn, typename Cb>
std::unique_ptr<hook> add(engine_state& e, int type, Cb cb, Fn fn, uint64_t first, uint64_t last) {
  auto h = std::make_unique<H>(e, std::move(fn));
  uc_hook handle = 0;
  check(uc_hook_add(e.uc, &handle, type, reinterpret_cast<void*>(cb), h.get(), first, last), "adding a hook");
  h->bind(handle);
  return h;
}

} // namespace

hook::~hook() { uc_hook_del(engine_.uc, handle_); }

// An instruction is matched by its start address, so first equal to last watches a single one.
// Code translated earlier needs forget_code before the hook takes effect there.
std::unique_ptr<hook> cpu::on_code(uint32_t first, uint32_t last, code_fn fn) {
  return add<code_hook>(*engine_, UC_HOOK_CODE, &code_hook::call, std::move(fn), first, last);
}

std::unique_ptr<hook> cpu::on_block(block_fn fn) {
  return add<block_hook>(*engine_, UC_HOOK_BLOCK, &block_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::on_interrupt(interrupt_fn fn) {
  return add<interrupt_hook>(*engine_, UC_HOOK_INTR, &interrupt_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::on_invalid_instruction(invalid_fn fn) {
  return add<invalid_hook>(*engine_, UC_HOOK_INSN_INVALID, &invalid_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::on_port_in(port_in_fn fn) {
  return add_insn<port_in_hook>(*engine_, &port_in_hook::call, std::move(fn), UC_X86_INS_IN);
}

std::unique_ptr<hook> cpu::on_port_out(port_out_fn fn) {
  return add_insn<port_out_hook>(*engine_, &port_out_hook::call, std::move(fn), UC_X86_INS_OUT);
}

std::unique_ptr<hook> cpu::on_cpuid(cpuid_fn fn) {
  return add_insn<cpuid_hook>(*engine_, &cpuid_hook::call, std::move(fn), UC_X86_INS_CPUID);
}

std::unique_ptr<hook> cpu::on_access(memory_access kind, uint32_t first, uint32_t last, access_fn fn) {
  // One hook watches one direction: any kind but write registers for reads, so watching both takes
  // two hooks.
  int type = kind == memory_access::write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ;
  return add<access_hook>(*engine_, type, &access_hook::call, std::move(fn), first, last);
}

std::unique_ptr<hook> cpu::on_translation_fetch(fetch_fn fn) {
  // This event fires for fetches from memory mapped without UC_PROT_EXEC, which is how cpu::map
  // maps RAM. Adding that permission there would silence this hook.
  return add<fetch_hook>(*engine_, UC_HOOK_MEM_FETCH_PROT, &fetch_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::exact_eip_at_accesses() {
  // Both directions are registered at once, on the last byte of the 32-bit space alone, so the
  // empty callback hardly ever runs.
  return add<exact_eip_hook>(*engine_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, &exact_eip_hook::call, 0, 0xFFFFFFFF, 0xFFFFFFFF);
}

std::unique_ptr<hook> cpu::on_unmapped(unmapped_fn fn) {
  // UC_HOOK_MEM_UNMAPPED combines the read, write and fetch events, which unmapped_hook::call
  // tells apart again.
  return add<unmapped_hook>(*engine_, UC_HOOK_MEM_UNMAPPED, &unmapped_hook::call, std::move(fn), 1, 0);
}

} // namespace tovrask
