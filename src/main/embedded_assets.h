// The page's files and the window icon, compiled into the executable from a
// source file generated at build time (only the window executable has it).
#pragma once

#include <span>

#include "platform/asset_table.h"

namespace qz {

const AssetTable& embedded_asset_table();
// 32 x 32 RGBA, 8 bits per channel, rows top to bottom: 4,096 bytes.
std::span<const unsigned char> embedded_window_icon();

}  // namespace qz
