// CPUID and the MSRs as QEMU's processor answers them where the engine's own answer differs: the APIC bit, the cache descriptors, IA32_MISC_ENABLE.
#include "run/machine.h"

namespace tovrask {

namespace {
constexpr uint32_t leaf_features = 1, leaf_caches = 2;
constexpr uint32_t features_apic = 1u << 9; // leaf 1 EDX (Intel SDM vol. 2A, CPUID)
// QEMU's leaf 2 names a 16 MiB third-level cache (descriptor 0x4D) in ECX
// beside the engine's first- and second-level ones; the engine names none.
constexpr uint32_t qemu_l3_descriptor = 0x4D;
// IA32_MISC_ENABLE as QEMU's reset leaves it on every model: fast strings
// on (bit 0); the engine's starts at 0.
constexpr uint32_t msr_misc_enable = 0x1A0;
constexpr uint64_t misc_enable_at_reset = 1;
} // namespace

void machine::reset_processor_msrs() {
  if (generation_of(config_.cpu) != cpu_generation::i486) cpu_.write_msr(msr_misc_enable, misc_enable_at_reset);
}

// Only the leaves that differ take the slow way; the rest are the engine's.
std::optional<cpuid_answer> machine::cpuid(uint32_t leaf, uint32_t subleaf) {
  if (leaf == leaf_features && apic_turned_off()) {
    // QEMU clears the bit when a kernel turns its APIC off through
    // IA32_APIC_BASE and never sets it again.
    cpuid_answer a = cpu_.model_cpuid(leaf, subleaf);
    a.edx &= ~features_apic;
    return a;
  }
  if (leaf == leaf_caches && config_.cpu == cpu_model::qemu32) {
    cpuid_answer a = cpu_.model_cpuid(leaf, subleaf);
    a.ecx = qemu_l3_descriptor;
    return a;
  }
  return std::nullopt;
}

bool machine::apic_turned_off() const { return generation_of(config_.cpu) != cpu_generation::i486 && !apic_.enabled(); }

} // namespace tovrask
