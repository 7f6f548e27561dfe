// Placeholder: the summary server state. Filled in by the summaries work.
#pragma once

namespace qz {

struct SummaryServerState {};

}  // namespace qz
