// Writes a grub.cfg and runs grub-mkrescue to make a run's boot ISO.
#include "grub_iso.h"

#include <fstream>

#include "child_process.h"
#include "error.h"

namespace tovrask::qemu {

// Inside single quotes GRUB takes every character literally, so only the quote itself needs care:
// it closes the string, adds an escaped quote and opens a new string. The text a'b becomes
// 'a'\''b', and empty text becomes ''.
std::string grub_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Runs of white space collapse and those at either end vanish: "  x=1  y " gives 'x=1' 'y'. Empty
// or all-white text gives an empty string, which make_grub_iso tests for before it adds a
// separating space.
std::string grub_words(const std::string& text) {
  static constexpr const char* white = " \t\n\v\f\r";
  std::string out;
  for (size_t at = text.find_first_not_of(white); at != std::string::npos;) {
    size_t end = text.find_first_of(white, at);
    if (!out.empty()) out += " ";
    out += grub_quote(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(white, end);
  }
  return out;
}

std::string guest_grub_arguments(const std::string& arguments) {
  return arguments.empty() ? grub_kernel_path : std::string(grub_kernel_path) + " " + arguments;
}

std::filesystem::path make_grub_iso(const std::filesystem::path& dir, const std::string& kernel,
                                    const std::string& arguments, const std::vector<std::string>& modules) {
  namespace fs = std::filesystem;
  fs::path root = dir / "iso";
  fs::create_directories(root / "boot" / "grub");
  // relative_path() drops the leading slash. Joining an absolute path would discard root, and the
  // copy would go to the host's own /boot/kernel.elf.
  fs::copy_file(kernel, root / fs::path(grub_kernel_path).relative_path(), fs::copy_options::overwrite_existing);

  std::string cfg = "set timeout=0\nset default=0\nmenuentry \"tovrask\" {\n  multiboot " + std::string(grub_kernel_path);
  if (std::string words = grub_words(arguments); !words.empty()) cfg += " " + words;
  cfg += "\n";
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string& m = modules[i];
    // The first space ends the file's path, so "init.bin a b" copies init.bin and passes 'a' 'b'.
    // Without a space, npos makes substr take the whole entry.
    auto space = m.find(' ');
    std::string file = m.substr(0, space);
    // Numbering by position keeps modules with the same file name apart.
    std::string name = "module" + std::to_string(i);
    fs::copy_file(file, root / "boot" / name, fs::copy_options::overwrite_existing);
    cfg += "  module /boot/" + name;
    if (space != std::string::npos)
      if (std::string words = grub_words(m.substr(space + 1)); !words.empty()) cfg += " " + words;
    cfg += "\n";
  }
  cfg += "  boot\n}\n";
  // The temporary stream closes at the end of this statement, so grub.cfg is written out before
  // grub-mkrescue starts.
  std::ofstream(root / "boot" / "grub" / "grub.cfg") << cfg;

  fs::path iso = dir / "boot.iso";
  // GRUB's modules in its core image and alone on the ISO, as in the
  // build's ISOs: fewer sectors read from the CD at boot (cmake/grub_iso.cmake).
  const std::string modules_option = TOVRASK_GRUB_MODULES;
  child_process mkrescue({"grub-mkrescue", "--modules=" + modules_option, "--install-modules=" + modules_option, "--locales=", "--fonts=",
                          "--themes=", "-o", iso.string(), root.string()},
                         dir / "grub-mkrescue.log");
  auto exit = mkrescue.wait_until(deadline::after(std::chrono::seconds(60)));
  if (!exit) throw qemu_error("grub-mkrescue did not finish within 60 s");
  if (exit->signalled || exit->code != 0 || !fs::exists(iso)) {
    std::ifstream log(dir / "grub-mkrescue.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    throw qemu_error("grub-mkrescue failed (needs grub-pc-bin, xorriso, mtools): " + text);
  }
  return iso;
}

}  // namespace tovrask::qemu
