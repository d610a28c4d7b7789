// Which ISO a --loader grub run boots: the one named, the build's own beside the image, or one made for the run.
#pragma once

#include <string>

#include "request/options.h"

namespace tovrask::request {

// The ISO to boot as it is, or "" when the run needs one made for it. With
// --iso: that file, refused (input_error) with --cmdline or --module (it
// boots as it is, so they would be lost) or when it is not an ISO 9660
// image. Without: in host mode, the build's ISO beside the image (IMAGE's
// name with .iso) when nothing is asked that it lacks and its boot/NAME
// holds the image's very bytes.
std::string iso_to_boot(const options& o);

} // namespace tovrask::request
