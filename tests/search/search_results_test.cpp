/*
 * Checks how passages, given best rank first, are grouped into one result per document and cut
 * into a page, and the exact JSON written for a page. The helpers derive filename, path and
 * snippet from the ids, so each expected value traces back to its input.
 */
#include "search/search_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qz {
namespace {

// Score is set equal to rank. For example, passage(3, 40, 0.5) gives doc3.txt, dir/doc3.txt and
// snippet 40.
SearchResult passage(std::int64_t document_id, std::int64_t chunk_id, double rank) {
    SearchResult r;
    r.document_id = document_id;
    r.chunk_id = chunk_id;
    r.filename = "doc" + std::to_string(document_id) + ".txt";
    r.relative_path = "dir/" + r.filename;
    r.snippet = "snippet " + std::to_string(chunk_id);
    r.rank = rank;
    r.score = rank;
    return r;
}

// Document ids run from 1 to count, with one passage each and ranks falling by 0.01 (1.0, 0.99,
// ...), so the input is already in rank order.
std::vector<SearchResult> documents(int count) {
    std::vector<SearchResult> sorted;
    for (int k = 0; k < count; ++k) sorted.push_back(passage(k + 1, 100 + k, 1.0 - 0.01 * k));
    return sorted;
}

TEST(GroupByDocumentTest, PassagesOfOneDocumentBecomeItsMatchesInRankOrder) {
    // A1, B1, A2, A3 as they come out of the sort.
    const SearchPage page =
        group_by_document({passage(1, 11, 0.9), passage(2, 21, 0.8), passage(1, 12, 0.7), passage(1, 13, 0.6)}, 8, 0);
    // Four passages become two documents. The first document keeps the fields of its best passage
    // (chunk 11) and lists all three of its passages in the order they came.
    ASSERT_EQ(page.results.size(), 2u);
    EXPECT_EQ(page.total, 2u);
    const SearchResult& a = page.results[0];
    EXPECT_EQ(a.document_id, 1);
    EXPECT_EQ(a.chunk_id, 11);
    EXPECT_EQ(a.snippet, "snippet 11");
    EXPECT_EQ(a.match_count, 3u);
    ASSERT_EQ(a.matches.size(), 3u);
    EXPECT_EQ(a.matches[0].chunk_id, 11);
    EXPECT_EQ(a.matches[1].chunk_id, 12);
    EXPECT_EQ(a.matches[2].chunk_id, 13);
    EXPECT_EQ(a.matches[2].snippet, "snippet 13");
    EXPECT_DOUBLE_EQ(a.matches[2].rank, 0.6);
    EXPECT_EQ(page.results[1].document_id, 2);
    EXPECT_EQ(page.results[1].match_count, 1u);
    ASSERT_EQ(page.results[1].matches.size(), 1u);
    EXPECT_EQ(page.results[1].matches[0].chunk_id, 21);
}

TEST(GroupByDocumentTest, PageCutAndHasMore) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Over 10 documents, limit 8 at offset 8 shows documents 9 and 10 with has_more false, since 8
    // + 2 reaches the total. Limit 1 at offset 8 leaves document 10 unshown, so has_more is true.
    // The largest uint64 limit at offset 1 still shows the last 9, so offset plus limit must not
    // wrap.
    struct Case {
        std::uint64_t limit, offset;
        std::size_t shown;
        std::int64_t first_document;
        bool has_more;
    } cases[] = {
        {8, 0, 8, 1, true},  {8, 8, 2, 9, false},   {8, 20, 0, 0, false}, {12, 0, 10, 1, false},
        {1, 9, 1, 10, false}, {1, 8, 1, 9, true},   {kMax, 1, 9, 2, false}, {8, kMax, 0, 0, false},
    };
    for (const auto& c : cases) {
        const SearchPage page = group_by_document(documents(10), c.limit, c.offset);
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " offset " << c.offset);
        EXPECT_EQ(page.total, 10u);
        EXPECT_EQ(page.limit, c.limit);
        EXPECT_EQ(page.offset, c.offset);
        EXPECT_EQ(page.has_more, c.has_more);
        ASSERT_EQ(page.results.size(), c.shown);
        if (c.shown > 0) {
            EXPECT_EQ(page.results[0].document_id, c.first_document);
        }
    }
}

TEST(SerializeSearchPageTest, WireFormKeepsKeyOrderAndWritesNonFiniteAsNull) {
    SearchPage page = group_by_document({passage(-3, 7, 0.5), passage(-3, 8, std::nan(""))}, 5, 0);
    page.results[0].filename = "Q\"3\\\u00e9.pdf";
    // Editing the top result after grouping leaves matches[0] at 0.5. Infinity and NaN both become
    // null, the quote and backslash are escaped, and é stays raw UTF-8.
    page.results[0].score = std::numeric_limits<double>::infinity();
    page.results[0].rank = 0.1;
    EXPECT_EQ(serialize_search_page(page),
              R"({"results":[{"document_id":-3,"chunk_id":7,"filename":"Q\"3\\)"
              "\u00e9"
              R"(.pdf","relative_path":"dir/doc-3.txt","snippet":"snippet 7","score":null,"rank":0.1,)"
              R"("match_count":2,"matches":[{"chunk_id":7,"snippet":"snippet 7","score":0.5,"rank":0.5},)"
              R"({"chunk_id":8,"snippet":"snippet 8","score":null,"rank":null}]}],)"
              R"("total":1,"limit":5,"offset":0,"has_more":false})");
}

TEST(SerializeSearchPageTest, EmptyPage) {
    // Limit and offset are echoed even when nothing is shown.
    EXPECT_EQ(serialize_search_page(group_by_document({}, 8, 3)),
              R"({"results":[],"total":0,"limit":8,"offset":3,"has_more":false})");
}

}  // namespace
}  // namespace qz
