/*
 * Turns a search page into JSON and does the grouping and paging of candidates that are already
 * sorted best first. page_of_documents numbers each document by its first and therefore best
 * passage, then keeps only the documents that fall on the page. search_page wraps the results and
 * derives has_more. group_by_document feeds page_by_document from an owned vector of results.
 */
#include "search/search_results.h"

#include <limits>
#include <unordered_map>
#include <utility>

namespace qz {

Json search_match_json(const SearchMatch& match) {
    Json out = Json::object();
    out["chunk_id"] = match.chunk_id;
    out["snippet"] = match.snippet;
    out["score"] = match.score;
    out["rank"] = match.rank;
    return out;
}

Json search_result_json(const SearchResult& result) {
    Json out = Json::object();
    out["document_id"] = result.document_id;
    out["chunk_id"] = result.chunk_id;
    out["filename"] = result.filename;
    out["relative_path"] = result.relative_path;
    out["snippet"] = result.snippet;
    out["score"] = result.score;
    out["rank"] = result.rank;
    out["match_count"] = result.match_count;
    Json matches = Json::array();
    for (const SearchMatch& match : result.matches) matches.push_back(search_match_json(match));
    out["matches"] = std::move(matches);
    return out;
}

Json search_page_json(const SearchPage& page) {
    Json out = Json::object();
    Json results = Json::array();
    for (const SearchResult& result : page.results) results.push_back(search_result_json(result));
    out["results"] = std::move(results);
    out["total"] = page.total;
    out["limit"] = page.limit;
    out["offset"] = page.offset;
    out["has_more"] = page.has_more;
    return out;
}

std::string serialize_search_page(const SearchPage& page) { return to_json_text(search_page_json(page)); }

// Example: ids [7,3,7,5] with limit 1 and offset 1 number the documents 7→0, 3→1 and 5→2, so total
// is 3 and candidates is [[1]].
PageOfDocuments page_of_documents(std::span<const std::int64_t> document_ids, std::uint64_t limit,
                                  std::uint64_t offset) {
    PageOfDocuments page;
    std::unordered_map<std::int64_t, std::uint64_t> position;
    position.reserve(document_ids.size());
    for (std::size_t k = 0; k < document_ids.size(); ++k) {
        // A repeated id keeps the number it got first, and page.total doubles as the next free
        // number.
        const auto [it, inserted] = position.try_emplace(document_ids[k], page.total);
        if (inserted) ++page.total;
        const std::uint64_t document = it->second;
        // Checking document < offset first keeps the unsigned subtraction from wrapping.
        if (document < offset || document - offset >= limit) continue;
        // Documents reach the page in increasing number, so a new slot opens exactly when the
        // number equals the count of slots so far.
        if (document - offset == page.candidates.size()) page.candidates.emplace_back();
        page.candidates[document - offset].push_back(k);
    }
    return page;
}

SearchPage search_page(std::vector<SearchResult> results, std::uint64_t total, std::uint64_t limit,
                       std::uint64_t offset) {
    SearchPage page;
    page.results = std::move(results);
    page.total = total;
    page.limit = limit;
    page.offset = offset;
    const std::uint64_t shown = page.results.size();
    // The addition saturates, because a wrapped sum near the top of the range would make end small
    // and report has_more wrongly.
    const std::uint64_t end =
        offset > std::numeric_limits<std::uint64_t>::max() - shown ? std::numeric_limits<std::uint64_t>::max()
                                                                   : offset + shown;
    page.has_more = end < page.total;
    return page;
}

SearchPage group_by_document(std::vector<SearchResult> sorted, std::uint64_t limit, std::uint64_t offset) {
    std::vector<std::int64_t> document_ids;
    document_ids.reserve(sorted.size());
    for (const SearchResult& candidate : sorted) document_ids.push_back(candidate.document_id);
    // page_by_document calls match_of on a document's candidates before take_result moves its best
    // one, so each snippet is copied before it is moved.
    return page_by_document(
        document_ids, limit, offset,
        [&](std::size_t k) { return SearchMatch{sorted[k].chunk_id, sorted[k].snippet, sorted[k].score, sorted[k].rank}; },
        [&](std::size_t k) { return std::move(sorted[k]); });
}

}  // namespace qz
