// Placeholder: the index job status. Filled in by the indexing work.
#pragma once

namespace qz {

struct IndexJobStatus {};

}  // namespace qz
