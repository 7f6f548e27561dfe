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

SearchPage group_by_document(std::vector<SearchResult> sorted, std::uint64_t limit, std::uint64_t offset) {
    std::vector<SearchResult> grouped;
    std::unordered_map<std::int64_t, std::size_t> position;
    for (SearchResult& candidate : sorted) {
        SearchMatch match{candidate.chunk_id, candidate.snippet, candidate.score, candidate.rank};
        const auto [it, inserted] = position.try_emplace(candidate.document_id, grouped.size());
        if (!inserted) {
            SearchResult& owner = grouped[it->second];
            owner.matches.push_back(std::move(match));
            owner.match_count = owner.matches.size();
            continue;
        }
        candidate.matches.assign(1, std::move(match));
        candidate.match_count = 1;
        grouped.push_back(std::move(candidate));
    }

    SearchPage page;
    page.total = grouped.size();
    page.limit = limit;
    page.offset = offset;
    if (offset < grouped.size()) {
        const std::uint64_t available = grouped.size() - offset;
        const std::uint64_t count = limit < available ? limit : available;
        const auto first = grouped.begin() + static_cast<std::ptrdiff_t>(offset);
        page.results.assign(std::make_move_iterator(first),
                            std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
    }
    const std::uint64_t shown = page.results.size();
    const std::uint64_t end =
        offset > std::numeric_limits<std::uint64_t>::max() - shown ? std::numeric_limits<std::uint64_t>::max()
                                                                   : offset + shown;
    page.has_more = end < page.total;
    return page;
}

}  // namespace qz
