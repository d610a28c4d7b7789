// A bootable GRUB ISO made for one run: the kernel with its arguments and modules.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovrask::qemu {

// Builds dir/boot.iso with grub-mkrescue from a generated grub.cfg that
// boots kernel with the arguments text and one module per entry of
// modules ("path arguments..."). Returns the ISO's path. Throws qemu_error.
std::filesystem::path make_grub_iso(const std::filesystem::path& dir, const std::string& kernel,
                                    const std::string& arguments, const std::vector<std::string>& modules);

// The kernel's path on that ISO. GRUB hands over only the arguments, so a
// guest run's hypervisor gets this name first (guest_grub_arguments), as
// QEMU's loader puts the file's name first.
inline constexpr const char* grub_kernel_path = "/boot/kernel.elf";
std::string guest_grub_arguments(const std::string& arguments);

// The text quoted for grub.cfg so that GRUB hands it on unchanged as one word.
std::string grub_quote(const std::string& text);
// The words of a command line (split at white space), each quoted. GRUB
// joins the words it is given with single spaces, and double-quotes a word
// that holds a space, so a command line is passed word by word.
std::string grub_words(const std::string& text);

}  // namespace tovrask::qemu
