// Values fixed when the program is built (see the QZ_* cache variables).
#pragma once

namespace qz {

// Scheme and host of the maker's download server, e.g. "https://host".
const char* download_origin();
// Scheme and host of the maker's web site (feature-request pages).
const char* website_origin();
// The running program's version, "major.minor.patch".
const char* app_version();

}  // namespace qz
