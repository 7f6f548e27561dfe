// The whole answers of a fixed set of searches over a generated library,
// compared with digests of the answers the straightforward implementation
// gave. Any change to ranking, snippets, grouping or paging shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "embedding/embedding_model.h"
#include "search/search_documents.h"
#include "support/search_library.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// 64-bit FNV-1a over the bytes, printed as 16 lower-case hex digits. Every recorded digest below
// depends on these two constants. Each byte goes through unsigned char, so bytes above 0x7F hash
// the same whether char is signed or not.
std::string digest(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char b : text) {
        hash ^= static_cast<unsigned char>(b);
        hash *= 0x100000001b3ull;
    }
    // Sixteen hex digits plus the terminating NUL that snprintf writes.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// An empty limit or offset leaves search_documents to pick its default. The digest is the expected
// hash of the serialised page.
struct Case {
    std::string query;
    std::optional<std::uint64_t> limit, offset;
    const char* digest;
};

// An offset far beyond any result count, which checks paging past the end.
const std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();

TEST(SearchAnswersTest, FixedQueriesGiveTheRecordedAnswers) {
    test::TempDir dir;
    const fs::path db_path = dir / "library.sqlite";
    SharedEmbeddingModel model;
    model.source.models_dir = dir / "models";
    model.source.download_base = "http://127.0.0.1:9/unreachable";  // the model files are in place
    // A fresh slot that is not poisoned, so the search can reach the model built from the copied
    // files.
    model.slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    const fs::path model_dir = embedding_model_dir(model.source.models_dir);
    fs::create_directories(model_dir);
    // The fixture model files are placed where embedding_model_dir points, which is why the
    // unreachable download address is never used.
    for (auto name : kEmbeddingModelFiles)
        fs::copy_file(fs::path(QZ_FIXTURES_DIR) / "embedding-model" / name, model_dir / name);
    // More than 1,024 passages, so that the fallback cuts its candidate list.
    test::write_search_library(db_path, {.documents = 60,
                                              .passages = 1100,
                                              .min_passage_words = 3,
                                              .max_passage_words = 220,
                                              .odd_rows = true,
                                              .seed = 7});

    // Seventeen distinct words, one more than the sixteen query words that are kept, so this case
    // runs into the word cap.
    const std::string seventeen_words =
        "contratto fattura pagamento locazione scadenza cliente fornitore ordine consegna report budget progetto "
        "riunione verbale offerta preventivo garanzia servizio";
    // The cases cover empty and punctuation-only queries, and limits of 0 and above 12. They also
    // cover offsets at and past the end, identifier-like and path-like terms, accents, Greek sigma
    // forms, Cyrillic, CJK, dotted capital I, a ligature, full-width forms, a query with no words
    // left, and a long mixed query.
    const Case cases[] = {
        {"", {}, {}, "30438b5b596f3940"},
        {" ?! ", 3, 5, "9b900aaf3c557cb0"},
        {"contratto", {}, {}, "3a4120b2cffba4eb"},
        {"contratto", 0, 0, "406ec28219f5c822"},
        {"contratto", 8, kFar, "af1b42c2ef17181b"},
        {"Pagamento della fattura di marzo", {}, {}, "fddef59f27abf8b5"},
        {"Pagamento della fattura di marzo", 8, 8, "a7e7895247d9dc8c"},
        {"Pagamento della fattura di marzo", 12, 0, "2cee5c571a57a79c"},
        {"Pagamento della fattura di marzo", 3, 1, "7be4ea446497bfb6"},
        {"Pagamento della fattura di marzo", 8, 59, "5c9fad9e46379d5a"},
        {"fattura contratto pagamento citt\u00e0 perch\u00e9", {}, {}, "647bce2fad2f0adf"},
        {"INV-2024-001", {}, {}, "8058d778b329f0bb"},
        {"inv 2024", {}, {}, "a4ad920a75e3e49c"},
        {"abc123", 12, 0, "8de864c512a13df2"},
        {"Q3-report.pdf", {}, {}, "50f9f421fc584336"},
        {"report_final.docx x1-zz v1.2.3", {}, {}, "ed83f30ebd5f36d6"},
        {"caf\u00e9-2024", {}, {}, "5112fa9e6d6e462b"},
        {"CAF\u00c9 2024", {}, {}, "e14a16fdcd329209"},
        {"perch\u00e9", {}, {}, "f1dd4d6749ba5c12"},
        {"\u03bf\u03b4\u03bf\u03c2 \u039f\u0394\u039f\u03a3", {}, {}, "79f3f5d749a13356"},
        {"\u03bf\u03b4\u03cc\u03c2", {}, {}, "eb23bf58215221ec"},
        {"\u043c\u043e\u0441\u043a\u0432\u0430 \u0434\u0430\u043d\u043d\u044b\u0435", {}, {}, "2cc6393855c117e6"},
        {"\u6771\u4eac \u30c7\u30fc\u30bf", {}, {}, "3666031188fa4a4e"},
        {"\u0130stanbul stra\u00dfe", {}, {}, "841c042c19cc2ad2"},
        {"\ufb01nale \uff21\uff22\uff23\uff11\uff12\uff13", {}, {}, "6568bc3e0c76531b"},
        {"\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2 --dash-- .x1.2.", {}, {}, "8393eb8272241060"},
        {"C:\\Users\\Me\\file.txt path/to/file.txt", {}, {}, "6291661b69603826"},
        {"ok zz", {}, {}, "0a796cb4d75af74e"},
        // No query words, then no full-text hits: every embedded passage.
        {"a e i", {}, {}, "df109d3985c5fcf7"},
        {"a e i", 5, 3, "095726e7296b4841"},
        {"zzzz-nothing qqqq", {}, {}, "6eb6ed67307b7abb"},
        {seventeen_words, {}, {}, "e3fa69e78e45a8b8"},
        {test::long_mixed_query(2000), {}, {}, "2f2e75643770bd2f"},
    };
    // Every case searches the same library with the same model. On a mismatch the output shows the
    // first 80 bytes of the query and the whole serialised answer, so a changed digest can be
    // read.
    for (const Case& c : cases) {
        auto page = search_documents(c.query, c.limit, c.offset, db_path, model);
        ASSERT_TRUE(page) << c.query.substr(0, 80) << ": " << page.error().text;
        const std::string answer = serialize_search_page(*page);
        EXPECT_EQ(digest(answer), c.digest) << c.query.substr(0, 80) << " limit " << c.limit.value_or(0)
                                            << " offset " << c.offset.value_or(0) << "\n"
                                            << answer;
    }
}

}  // namespace
}  // namespace qz
