// Placeholder: the embedding model slot. Filled in by the embedding work.
#pragma once

namespace qz {

struct EmbeddingModelSlot {};

}  // namespace qz
