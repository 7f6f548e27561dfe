// What a search answers: one result per document with every matching passage,
// paged, and the candidate record a database row becomes before scoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace qz {

// One passage of a document found.
struct SearchMatch {
    std::int64_t chunk_id = 0;
    std::string snippet;
    double score = 0.0;  // hybrid value limited to 0..1
    double rank = 0.0;   // unlimited hybrid value, the sort key
};

// One document found, carried by its best passage.
struct SearchResult {
    std::int64_t document_id = 0;
    std::int64_t chunk_id = 0;
    std::string filename;
    std::string relative_path;
    std::string snippet;
    double score = 0.0;
    double rank = 0.0;
    std::uint64_t match_count = 0;     // always matches.size()
    std::vector<SearchMatch> matches;  // best first; the first is the best passage
};

struct SearchPage {
    std::vector<SearchResult> results;
    std::uint64_t total = 0;   // documents found before the page cut
    std::uint64_t limit = 0;   // page size actually used
    std::uint64_t offset = 0;
    bool has_more = false;
};

// A candidate row: the result part with its snippet set (no matches, zero
// score, rank and count), the stored embedding bytes and the passage text.
struct SearchCandidate {
    SearchResult result;
    std::vector<std::uint8_t> embedding;
    std::string content;
};

Json search_match_json(const SearchMatch& match);
Json search_result_json(const SearchResult& result);
Json search_page_json(const SearchPage& page);
// Compact JSON, keys in field order, non-finite floats as null.
std::string serialize_search_page(const SearchPage& page);

// Groups scored candidates, sorted best first, into one result per document
// in the order of each document's best passage, then cuts the page at
// `offset` holding at most `limit` results.
SearchPage group_by_document(std::vector<SearchResult> sorted, std::uint64_t limit, std::uint64_t offset);

// The grouping and the page cut alone, over the document ids of candidates
// sorted best first: the number of documents, and for each document on the
// page the positions of its candidates, best first.
struct PageOfDocuments {
    std::uint64_t total = 0;
    std::vector<std::vector<std::size_t>> candidates;
};
PageOfDocuments page_of_documents(std::span<const std::int64_t> document_ids, std::uint64_t limit,
                                  std::uint64_t offset);
// The page record around its results; `has_more` from `total` and `offset`.
SearchPage search_page(std::vector<SearchResult> results, std::uint64_t total, std::uint64_t limit,
                       std::uint64_t offset);

// group_by_document over candidates held elsewhere, given their document ids
// sorted best first: a document on the page gets `take_result(k)` of its best
// candidate k, with the best match's snippet, and `match_of(k)` of each of its
// candidates, best first. No other candidate is asked for.
template <class MatchOf, class TakeResult>
SearchPage page_by_document(std::span<const std::int64_t> document_ids, std::uint64_t limit, std::uint64_t offset,
                            MatchOf&& match_of, TakeResult&& take_result) {
    const PageOfDocuments documents = page_of_documents(document_ids, limit, offset);
    std::vector<SearchResult> results;
    results.reserve(documents.candidates.size());
    for (const std::vector<std::size_t>& members : documents.candidates) {
        std::vector<SearchMatch> matches;
        matches.reserve(members.size());
        for (const std::size_t k : members) matches.push_back(match_of(k));
        SearchResult result = take_result(members.front());
        result.snippet = matches.front().snippet;
        result.match_count = matches.size();
        result.matches = std::move(matches);
        results.push_back(std::move(result));
    }
    return search_page(std::move(results), documents.total, limit, offset);
}

}  // namespace qz
