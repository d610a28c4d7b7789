// The GRUB ISO a run boots: refusals of an --iso that cannot serve, and the build's ISO found beside its image.
#include "request/boot_iso.h"

#include <filesystem>

#include "input_file.h"
#include "iso_image.h"

namespace tovrask::request {

namespace {

// The build puts IMAGE.elf into IMAGE.iso as boot/IMAGE.elf.
std::string built_iso_of(const std::string& image) {
  namespace fs = std::filesystem;
  fs::path iso = fs::path(image).replace_extension(".iso");
  std::error_code ec;
  if (!fs::is_regular_file(iso, ec)) return "";
  auto inside = files::iso_file(iso.string(), "boot/" + fs::path(image).filename().string(), files::max_image_bytes);
  if (!inside) return "";
  try {
    return *inside == files::read_regular_file(image, files::max_image_bytes) ? iso.string() : "";
  } catch (const files::input_file_error&) {
    return "";
  }
}

} // namespace

std::string iso_to_boot(const options& o) {
  bool custom = o.cmdline.has_value() || !o.modules.empty();
  // A guest boots the hypervisor with the image as its module: an ISO made for the run.
  if (!o.iso) return custom || o.mode() == boot_mode::guest ? "" : built_iso_of(o.image);
  if (custom)
    throw input_error("--iso boots its ISO as it is, without --cmdline or --module: leave out --iso to have an ISO made for the run");
  try {
    files::check_regular_file(*o.iso, files::max_iso_bytes);
  } catch (const files::input_file_error& e) {
    throw input_error("--iso " + *o.iso + ": " + e.what());
  }
  if (!files::is_iso9660(*o.iso)) throw input_error("--iso " + *o.iso + ": not an ISO 9660 image (no CD001 volume descriptor at sector 16)");
  return *o.iso;
}

} // namespace tovrask::request
