// The one constant configuration the window shell runs with: identity, the
// window, where the page comes from, security, icons and what the page may do.
#pragma once

#include <string_view>

#include "platform/asset_table.h"
#include "platform/window_shell.h"

namespace qz {

// The program's identifier, also its name on the desktop session bus.
inline constexpr std::string_view kApplicationIdentifier = "com.orvandale.quillmere-lite";

// Reads nothing but its argument and constants. Throws std::runtime_error when
// a constant does not parse (the version as a semantic version, the
// development address as a URL); with the constants as they are it cannot.
AppConfiguration build_app_configuration(const AssetTable& assets);

}  // namespace qz
