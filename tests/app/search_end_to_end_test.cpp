// The search command end to end: files indexed with the fixture embedding
// model into a real library file, then searched through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_data.h"
#include "app/command_dispatcher.h"
#include "core/database.h"
#include "embedding/embedding_model.h"
#include "indexing/document_indexing.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Joins `count` tokens with single spaces, each made of the word plus k % 50. For example,
// words("x", 3) gives "x0 x1 x2", and token 50 repeats "x0".
std::string words(const std::string& word, int count) {
    std::string out;
    for (int k = 0; k < count; ++k) out += (k ? " " : "") + word + std::to_string(k % 50);
    return out;
}

// AppData is filled by hand rather than by build_app_data. It gets its own database file, fixture
// model files copied into the embedding model folder, and an unreachable download base. SetUp then
// indexes four files with index_document, so every search runs on real rows and embeddings.
class SearchEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        data_.db_path = dir_ / "data" / "library.sqlite";
        data_.models_dir = dir_ / "data" / "models";
        data_.download_base = "http://127.0.0.1:9/unreachable";  // the model files are in place
        data_.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
        const fs::path model_dir = embedding_model_dir(data_.models_dir);
        fs::create_directories(model_dir);
        // fs::copy_file throws if a named fixture file is absent, and then SetUp fails.
        for (auto name : kEmbeddingModelFiles)
            fs::copy_file(fs::path(QZ_FIXTURES_DIR) / "embedding-model" / name, model_dir / name);

        const fs::path folder = dir_ / "library";
        test::write_file(folder / "INV-2024-001.txt", "Fattura numero INV-2024-001 per servizi di consulenza.");
        test::write_file(folder / "ricetta.txt", "La ricetta della torta di mele: farina, zucchero e uova.");
        test::write_file(folder / "note" / "riunione.txt", "Verbale della riunione di marzo sul bilancio 2024.");
        // 1,500 words: three passages, each naming the contract.
        test::write_file(folder / "contratto.txt",
                         "contratto " + words("clausola", 640) + " contratto " + words("articolo", 640) +
                             " contratto " + words("allegato", 217));

        auto db = open_database(data_.db_path);
        ASSERT_TRUE(db) << db.error().text;
        const EmbeddingModelSource source{data_.models_dir, data_.download_base, {}};
        // Names are relative to the folder, which is why riunione's relative path later reads
        // note/riunione.txt.
        for (const char* name : {"INV-2024-001.txt", "ricetta.txt", "note/riunione.txt", "contratto.txt"}) {
            auto indexed = index_document(*db, folder, folder / name, *data_.embedding_slot, source);
            ASSERT_TRUE(indexed) << name << ": " << indexed.error().text;
            // A status of "indexed" for every file means all passages are embedded before any
            // search runs.
            ASSERT_EQ(indexed->status, "indexed") << name;
        }
    }

    // Calls the command as the page does and answers the parsed JSON.
    nlohmann::json search(nlohmann::json args) {
        // The callback stores the answer. The checks below expect dispatch_command to have called
        // it before returning; otherwise the test reports "no answer".
        std::optional<CommandAnswer> answer;
        CommandRequest request{"search_documents", std::move(args), [&](CommandAnswer a) { answer = std::move(a); }};
        EXPECT_TRUE(dispatch_command(std::move(request), data_, app_, runtime_));
        EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
        // An error answer is still parsed, yielding its JSON string. With no answer at all, a null
        // value is returned.
        return answer ? nlohmann::json::parse(answer->json) : nlohmann::json();
    }

    // Keeps result order, so the vector comparisons also check ranking.
    static std::vector<std::string> filenames(const nlohmann::json& page) {
        std::vector<std::string> names;
        for (const auto& result : page["results"]) names.push_back(result["filename"]);
        return names;
    }

    test::TempDir dir_;
    AppData data_;
    AppHandle app_;
    TaskRuntime runtime_;
};

TEST_F(SearchEndToEndTest, IdentifierTermRanksItsDocumentFirst) {
    const auto page = search({{"query", "INV-2024-001"}});
    ASSERT_FALSE(page["results"].empty());
    const auto& best = page["results"][0];
    EXPECT_EQ(best["filename"], "INV-2024-001.txt");
    EXPECT_EQ(best["snippet"], "Fattura numero INV-2024-001 per servizi di consulenza.");
    EXPECT_EQ(best["score"], 1.0);  // similarity + 0.7 for the covered term exceeds 1
    // Rank keeps the raw sum while score stops at 1.0, so rank alone shows the bonus.
    EXPECT_GT(best["rank"].get<double>(), 1.0);
    // Only full-text hits are candidates: "riunione" names 2024, the recipe nothing.
    EXPECT_EQ(filenames(page), (std::vector<std::string>{"INV-2024-001.txt", "riunione.txt"}));
    // relative_path is taken from the indexed folder; filename is only its last part.
    EXPECT_EQ(page["results"][1]["relative_path"], "note/riunione.txt");
}

TEST_F(SearchEndToEndTest, PassagesOfOneDocumentAreGroupedUnderIt) {
    // "Contratto" is capitalised while the text says "contratto", so matching here ignores case.
    const auto page = search({{"query", "Contratto"}, {"limit", 3}});
    // Total counts documents, not passages: three matching passages still give a total of 1.
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["limit"], 3);
    ASSERT_EQ(filenames(page), (std::vector<std::string>{"contratto.txt"}));
    const auto& result = page["results"][0];
    EXPECT_EQ(result["match_count"], 3);
    ASSERT_EQ(result["matches"].size(), 3u);
    // The first match is the document's own chunk, and matches follow in non-increasing rank.
    EXPECT_EQ(result["matches"][0]["chunk_id"], result["chunk_id"]);
    EXPECT_GE(result["matches"][0]["rank"].get<double>(), result["matches"][1]["rank"].get<double>());
    EXPECT_GE(result["matches"][1]["rank"].get<double>(), result["matches"][2]["rank"].get<double>());
    for (const auto& match : result["matches"])
        EXPECT_NE(match["snippet"].get<std::string>().find("contratto"), std::string::npos);
}

TEST_F(SearchEndToEndTest, WithoutQueryWordsOrHitsEveryEmbeddedPassageIsSearched) {
    // One-character words give no query words; an unknown word gives no hits.
    for (const char* query : {"a e i", "zanzibar"}) {
        // A total of 4 means all four documents are candidates. With limit 2 and offset 1 the page
        // holds the second and third, and has_more is true since 1 + 2 < 4.
        const auto page = search({{"query", query}, {"limit", 2}, {"offset", 1}});
        EXPECT_EQ(page["total"], 4) << query;
        EXPECT_EQ(page["results"].size(), 2u) << query;
        EXPECT_EQ(page["has_more"], true) << query;
    }
}

TEST_F(SearchEndToEndTest, EmptyQueryAndArgumentErrors) {
    // A query of only spaces and punctuation gives an empty page without an error. The limit falls
    // back to 8 and the offset is echoed.
    EXPECT_EQ(search({{"query", " ?! "}, {"offset", 3}}),
              nlohmann::json::parse(R"({"results":[],"total":0,"limit":8,"offset":3,"has_more":false})"));

    std::optional<CommandAnswer> answer;
    // Both the limit and the missing query are wrong, yet the error names the missing query.
    CommandRequest request{"search_documents", {{"limit", -1}}, [&](CommandAnswer a) { answer = std::move(a); }};
    ASSERT_TRUE(dispatch_command(std::move(request), data_, app_, runtime_));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // The error answer is a JSON string, hence the escaped quotes around the text.
    EXPECT_EQ(answer->json,
              "\"invalid args `query` for command `search_documents`: command search_documents missing required key "
              "query\"");
}

}  // namespace
}  // namespace qz
