/*
 * Returns the build-time QZ_* macro strings through plain accessor functions.
 */
#include "core/build_settings.h"

namespace qz {

const char* download_origin() { return QZ_DOWNLOAD_ORIGIN; }
const char* website_origin() { return QZ_WEBSITE_ORIGIN; }
const char* app_version() { return QZ_APP_VERSION; }

}  // namespace qz
