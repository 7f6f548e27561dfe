// A generated library of mixed documents for search tests and benchmarks:
// rows written straight into the schema (documents, passages with seeded
// random embeddings, full-text rows), the same bytes for the same shape on
// every machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qz::test {

struct SearchLibraryShape {
    int documents = 150;
    int passages = 455;          // at least one per document
    int min_passage_words = 5;
    int max_passage_words = 700;
    // Adds passages without an embedding, with a partial one (1,535 bytes)
    // and with a vector of another length than the query's.
    bool odd_rows = false;
    std::uint32_t seed = 1;
};

// Writes the library into a new database at `path`; throws on failure. The
// text mixes Italian and English words, identifiers (joined, with digits, as
// file names and paths), accents, Greek with final sigma, Cyrillic, CJK and
// compatibility characters, with irregular white space.
void write_search_library(const std::filesystem::path& path, const SearchLibraryShape& shape);

// A query of `count` distinct identifier terms and words (joined texts, texts
// with digits, accents), about 12 bytes a term.
std::string long_mixed_query(std::size_t count);

}  // namespace qz::test
