// The loader's record read through the physical window, and the hypervisor's options from its command line.
#include "boot_info.h"

#include "end_run.h"
#include "layout.h"
#include "lib/string_ops.h"
#include "paging.h"
#include "text.h"

extern "C" {
// Turns what a multiboot loader hands over into plain values. read_boot_info checks the magic
// before it follows the record's address, then copies the record, command line and first module
// out through window, since the record gives physical addresses. parse_options cuts a command line
// into key=value words and fills the options. Bad input goes to end_run, which does not return, so
// neither function has an error result.
constinit uint32_t boot_magic = 0;
constinit uint32_t boot_record = 0;
}

namespace hv {

namespace {
constexpr uint32_t has_memory = 0x1, has_cmdline = 0x4, has_modules = 0x8;

// Too large for the boot stack; read once.
constinit char command_line[command_line_max + 1] = {};

// False means window gave no view of the bytes, and *out is then left as it was.
template <typename T> bool copy_physical(uint32_t physical, T* out) {
  const uint8_t* p = window(physical, sizeof(T));
  if (!p) return false;
  memcpy(out, p, sizeof(T));
  return true;
}

// Where the value of word starting with key= begins, or nullptr.
const char* value_of(const char* word, const char* key) {
  // A word shorter than the key fails at its own terminator, so nothing past it is read. "frames="
  // still matches, with an empty value.
  size_t n = strlen(key);
  for (size_t i = 0; i < n; ++i)
    if (word[i] != key[i]) return nullptr;
  return word[n] == '=' ? word + n + 1 : nullptr;
}
} // namespace

boot_info read_boot_info(uint32_t magic, uint32_t record_physical) {
  boot_info info{};
  if (magic != multiboot_loader_magic)
    end_run(end_kind::bad_input, "not started by a multiboot loader (EAX 0x%x)", magic);
  multiboot_record record{};
  if (!copy_physical(record_physical, &record)) end_run(end_kind::bad_input, "the multiboot record cannot be read");
  info.memory_top = record.flags & has_memory ? 0x100000 + record.mem_upper * 1024 : 0;
  info.command_line = command_line;
  if (record.flags & has_cmdline) {
    // One byte past the bound tells whether the line ends within it.
    const uint8_t* text = window(record.cmdline, command_line_max + 1);
    uint32_t i = 0;
    for (; text && i < command_line_max && text[i]; ++i) command_line[i] = static_cast<char>(text[i]);
    if (text && text[i])
      end_run(end_kind::bad_input, "the command line is longer than the %u bytes the hypervisor keeps", command_line_max);
    command_line[i] = '\0';
  }
  multiboot_module first{};
  if ((record.flags & has_modules) && record.mods_count > 0 && copy_physical(record.mods_addr, &first)) {
    info.has_module = true;
    info.module_start = first.start;
    info.module_end = first.end;
  }
  return info;
}

// QEMU puts the hypervisor's path first and GRUB does not: a first word
// without '=' is taken for that name.
options parse_options(char* command_line) {
  // strtok cuts command_line in place, so the caller's text is changed. A repeated key keeps its
  // last value.
  options o;
  const char* word = strtok(command_line, " \t");
  if (word && !strchr(word, '=')) word = strtok(nullptr, " \t");
  for (; word; word = strtok(nullptr, " \t")) {
    const char* v;
    if ((v = value_of(word, "frames"))) {
      if (!parse_word(v, &o.frames)) end_run(end_kind::bad_input, "frames=%s is not a 32-bit number", v);
      o.frames_given = true;
    } else if ((v = value_of(word, "max-vaddr"))) {
      if (!parse_word(v, &o.max_vaddr)) end_run(end_kind::bad_input, "max-vaddr=%s is not a 32-bit number", v);
      o.max_vaddr_given = true;
    } else if ((v = value_of(word, "memory"))) {
      if (!parse_word(v, &o.memory_mib) || o.memory_mib < min_memory_mib || o.memory_mib > max_memory_mib)
        end_run(end_kind::bad_input, "memory=%s: guest memory is %u to %u MiB", v, min_memory_mib, max_memory_mib);
    } else if ((v = value_of(word, "fault"))) {
      if (!hv_fault_named(v, &o.fault)) end_run(end_kind::bad_input, "fault=%s is no fault kind", v);
    } else {
      end_run(end_kind::bad_input, "unknown option `%s' (frames=N, max-vaddr=A, memory=MIB, fault=KIND)", word);
    }
  }
  return o;
}

} // namespace hv
