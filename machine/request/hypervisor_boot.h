// A hypervisor booted with the guest image as its module: which one, its command line, and whether it has a fault= switch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "request/options.h"

namespace tovrask::request {

// A PC's RAM for a hypervisor run (QEMU's -m, the in-process PC's size):
// the guest's, and room below it for the hypervisor, its tables and the
// guest image as its module.
inline constexpr unsigned room_for_hypervisor_mib = 64;

// --hypervisor, else $TOVRASK_HV, else the one installed beside the tool
// (PREFIX/share/tovrask/tovrask-hv.elf), or for the tool run from its build
// tree (and the tests), the one this build made.
std::string hypervisor_of(const options& o);

// The PC that boots the hypervisor, on either backend: RAM for the guest's
// (`guest`, its checked settings) and room_for_hypervisor_mib, the
// hypervisor's command line, and the guest image's file as its first module
// with the image's name as its string.
machine_config hypervisor_pc_of(const options& o, const machine_config& guest, const program& image);

// The hypervisor's file with every check the PC's multiboot loader makes
// before it loads a kernel (a regular file; an i386 ELF or a.out-kludge
// image whose segments and entry hold together; a multiboot header this
// loader honours; its segments in `pc`'s RAM; the record, the command line
// and the module placed beside them), made before either backend boots it,
// so that both refuse the same files with the same words. Throws
// input_error naming the hypervisor's file.
program checked_hypervisor(const options& o, const machine_config& pc);

// The hypervisor's command line: the words the tool derives from the run's
// settings (memory=, frames=, max-vaddr=, fault=; only what differs from the
// reference hypervisor's defaults, which are the in-process machine's), then
// --hv-cmdline as given. The derived words go to every hypervisor alike.
std::string hypervisor_command_line(const options& o);

// The command line as the hypervisor receives it: `name` (its file, as its
// loader names it), a space, then `words`. Every loader the tool drives puts
// the name first, as QEMU's does. Throws input_error when the reference
// hypervisor could not keep it whole.
std::string handed_command_line(const std::string& name, const std::string& words);

// A multiboot command line is one C string a kernel reads up to its NUL:
// why `text` cannot be one (a control byte, too long), or empty.
inline constexpr size_t max_hv_cmdline_bytes = 4096;
std::string command_line_problem(const std::string& text);

// The fault kinds a hypervisor's fault= switch knows, from the list its image
// carries (the symbol hv_fault_kinds: names, each NUL-terminated, then an
// empty one); none when it carries no such list.
std::optional<std::vector<std::string>> fault_switch_kinds(const elf_image& hypervisor);

// Throws input_error unless the run's hypervisor knows every fault kind,
// before anything runs: `faults` makes its matrix through fault=KIND.
void check_fault_switch(const options& o);

} // namespace tovrask::request
