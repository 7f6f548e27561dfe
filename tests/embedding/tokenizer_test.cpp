// The tokenizer against ids written by the reference implementation for the
// fixture model's tokenizer.json (tools/golden-tokens), its refusals of
// malformed files, and the shapes it hands to ONNX Runtime.
#include "embedding/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qz {
namespace {

using nlohmann::json;

const std::filesystem::path kModelDir = std::filesystem::path(QZ_FIXTURES_DIR) / "embedding-model";

json read_json(const std::filesystem::path& path) { return json::parse(test::read_file(path)); }

// Parsed once for the whole test binary through a function-local static, whose initialisation C++
// runs only once even when threads call it together; tests that edit the tokenizer copy this value
// rather than change it.
const json& fixture_json() {
    static const json value = read_json(kModelDir / "tokenizer.json");
    return value;
}

// Turns the JSON back into text because load_tokenizer takes the file's contents. A refusal is
// recorded as a non-fatal failure and a default Tokenizer is returned, so callers that encode with
// it carry on and report their own mismatches instead of stopping.
Tokenizer load(const json& value) {
    auto tokenizer = load_tokenizer(value.dump());
    EXPECT_TRUE(tokenizer.ok()) << (tokenizer.ok() ? "" : tokenizer.error().text);
    return tokenizer.ok() ? std::move(tokenizer).value() : Tokenizer{};
}

// One loaded tokenizer shared by most tests and by the four threads below; its static
// initialisation loads it exactly once.
const Tokenizer& fixture_tokenizer() {
    static const Tokenizer tokenizer = load(fixture_json());
    return tokenizer;
}

// at() throws on a case without "ids" rather than inserting a null that the comparison would then
// miss.
std::vector<std::int64_t> ids_of(const json& golden_case) { return golden_case.at("ids").get<std::vector<std::int64_t>>(); }

// A single text is never padded, so besides the ids the mask must be all ones and the type ids all
// zeros, each as long as the ids. The empty check keeps a golden file with no cases from passing
// by doing nothing.
void expect_goldens(const Tokenizer& tokenizer, const json& cases) {
    ASSERT_FALSE(cases.empty());
    for (const json& golden : cases) {
        const auto text = golden.at("text").get<std::string>();
        // Dumping the text as JSON quotes and escapes it, so blanks and control characters show in
        // the trace.
        SCOPED_TRACE("text: " + json(text).dump());
        const Encoding encoding = encode(tokenizer, text);
        EXPECT_EQ(encoding.ids, ids_of(golden));
        EXPECT_EQ(encoding.attention_mask, std::vector<std::int64_t>(encoding.ids.size(), 1));
        EXPECT_EQ(encoding.type_ids, std::vector<std::int64_t>(encoding.ids.size(), 0));
    }
}

TEST(Tokenizer, MatchesReferenceIdsOnFixture) {
    const json golden = read_json(kModelDir / "golden-tokens.json");
    expect_goldens(fixture_tokenizer(), golden.at("cases"));
}

// The same edits that tools/golden-tokens/make_goldens.js makes to the file.
TEST(Tokenizer, MatchesReferenceIdsOnVariantsOfTheFile) {
    // Keyed by variant name, the same names as the "variants" object of golden-tokens.json; each
    // edit changes one part of a copy of the fixture.
    const std::map<std::string, std::function<void(json&)>> edits = {
        {"metaspace_add_prefix_space",
         [](json& t) { t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}; }},
        {"metaspace_prepend_first",
         [](json& t) {
             t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}, {"split", true}};
         }},
        {"metaspace_prepend_never",
         [](json& t) {
             t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "never"}, {"split", true}};
         }},
        {"metaspace_no_split",
         [](json& t) {
             t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", false}};
         }},
        {"roberta_processing",
         [](json& t) {
             t["post_processor"] = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}},
                                    {"trim_offsets", true}, {"add_prefix_space", true}};
         }},
        {"replace_string",
         [](json& t) {
             // Appends to the fixture's normalizer sequence, so the replacement of "at" by "AT"
             // runs after the fixture's own normalizers.
             t["normalizer"]["normalizers"].push_back({{"type", "Replace"}, {"pattern", {{"String", "at"}}}, {"content", "AT"}});
         }},
        {"rstrip_mask",
         [](json& t) {
             // Only the mask token changes, from stripping blanks on its left to stripping them on
             // its right.
             for (json& token : t["added_tokens"]) {
                 if (token["content"] == "<mask>") {
                     token["lstrip"] = false;
                     token["rstrip"] = true;
                 }
             }
         }},
    };
    const json golden = read_json(kModelDir / "golden-tokens.json");
    // Equal counts, plus every golden name found among the edits, mean each edit is checked
    // against exactly one golden variant.
    ASSERT_EQ(golden.at("variants").size(), edits.size());
    for (const auto& [name, cases] : golden.at("variants").items()) {
        SCOPED_TRACE("variant: " + name);
        ASSERT_TRUE(edits.count(name));
        // A fresh copy per variant, so one edit never reaches the next variant or the shared
        // fixture.
        json edited = fixture_json();
        edits.at(name)(edited);
        expect_goldens(load(edited), cases);
    }
}

// The reference embeddings were computed from these ids; the runner's
// comparison with them is only as good as this agreement.
TEST(Tokenizer, AgreesWithTheIdsBehindTheReferenceEmbeddings) {
    const json references = read_json(kModelDir / "reference-embeddings.json");
    for (const json& reference : references.at("texts")) {
        SCOPED_TRACE(reference.at("text").get<std::string>().substr(0, 60));
        EXPECT_EQ(encode(fixture_tokenizer(), reference.at("text").get<std::string>()).ids, ids_of(reference));
    }
}

// The large vocabulary is generated at test time by the Python script into a temporary directory.
// A non-zero exit status fails the test before any file is read, and the quotes keep paths with
// blanks whole.
TEST(Tokenizer, LoadsAndMatchesReferenceOnRealSizedVocabulary) {
    test::TempDir dir;
    const std::string command = "/usr/bin/python3 '" QZ_SOURCE_DIR "/tools/make_embedding_fixture.py' --large-vocab '" +
                                dir.path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const json large = read_json(dir / "tokenizer.json");
    const json golden = read_json(kModelDir / "golden-tokens-large.json");
    // The vocabulary size ties the generated file to the one the large goldens were computed for.
    ASSERT_EQ(large.at("model").at("vocab").size(), golden.at("vocab_size").get<std::size_t>());
    expect_goldens(load(large), golden.at("cases"));
}

// A hand-made vocabulary small enough to follow by hand; the expected ids
// were checked with the reference implementation.
TEST(Tokenizer, PicksBestScoringSplitAndFusesUnknowns) {
    // No normalizer and no post-processor, so the ids are the model's pieces alone with no added
    // tokens; Metaspace puts "▁" before each word and splits at every blank.
    json tiny = {
        {"added_tokens", json::array()},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
        {"post_processor", nullptr},
        {"model",
         {{"type", "Unigram"},
          {"unk_id", 0},
          {"vocab", json::array()}}},
    };
    // The ids are positions in this list: <unk> 0, ▁ab 1, ▁a 2, b 3, ▁ 4, c 5, the two byte pieces
    // 6 and 7, ▁abc 8. For "ab", ▁a plus b scores -1 + -1 = -2, above ▁ab alone at -5. For "abc",
    // ▁abc scores -4.5, above ▁a b c at -5 and ▁ab c at -8.
    const std::pair<const char*, double> vocab[] = {{"<unk>", 0},  {"\u2581ab", -5}, {"\u2581a", -1},
                                                    {"b", -1},     {"\u2581", -2},   {"c", -3},
                                                    {"<0xC3>", -8}, {"<0xA9>", -8},   {"\u2581abc", -4.5}};
    for (const auto& [piece, score] : vocab) tiny["model"]["vocab"].push_back(json::array({piece, score}));
    const struct {
        const char* text;
        bool byte_fallback;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"ab", false, {2, 3}},               // two cheap pieces beat one dear one
        {"abc", false, {8}},                 // one piece beats three
        {"a xyz b", false, {2, 4, 0, 4, 3}}, // unknown characters fused into one
        {"a\xC3\xA9\xC3\xA9", false, {2, 0}},
        {"a\xC3\xA9\xC3\xA9", true, {2, 6, 7, 6, 7}},  // unknown run spelt in byte pieces
        {"a x\xC3\xA9z", true, {2, 4, 0}},        // unless a byte has no piece
        {"ab  c", false, {2, 3, 4, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same vocabulary is reloaded for each case with only byte_fallback changed. In "a
        // x…z" the run after the blank has byte pieces for its two-byte character but none for x
        // or z, so the whole run falls back to one <unk>. In "ab  c" the second blank starts an
        // empty word that becomes a lone ▁, hence 4 twice.
        tiny["model"]["byte_fallback"] = c.byte_fallback;
        EXPECT_EQ(encode(load(tiny), c.text).ids, c.ids);
    }
}

TEST(Tokenizer, ReadsInvalidUtf8AsReplacementCharacters) {
    const Tokenizer& tokenizer = fixture_tokenizer();
    // Each byte that starts no valid UTF-8 sequence, and a sequence cut short at the end, reads as
    // one U+FFFD; an overlong form gives one per byte, as the second line shows.
    EXPECT_EQ(encode(tokenizer, "ab\xff" "cd\xe2\x82").ids, encode(tokenizer, "ab\uFFFDcd\uFFFD").ids);
    EXPECT_EQ(encode(tokenizer, "\xc0\xaf").ids, encode(tokenizer, "\uFFFD\uFFFD").ids);  // overlong form
}

// With a limit of 8, the first 7 ids stay and the full encoding's last id closes the row. A limit
// of 1 still yields the two ids {0, 2}, more than the limit, and a limit equal to the full length
// changes nothing.
TEST(Tokenizer, TruncatesToMaxLengthKeepingSpecialTokens) {
    const Tokenizer& tokenizer = fixture_tokenizer();
    const std::string text = "la fattura del mese di marzo è stata pagata il quindici aprile";
    const std::vector<std::int64_t> full = encode(tokenizer, text).ids;
    ASSERT_GT(full.size(), 8u);

    const Encoding cut = encode(tokenizer, text, 8);
    std::vector<std::int64_t> expected(full.begin(), full.begin() + 7);
    expected.push_back(full.back());
    EXPECT_EQ(cut.ids, expected);
    EXPECT_EQ(cut.attention_mask.size(), 8u);
    EXPECT_EQ(cut.type_ids.size(), 8u);

    EXPECT_EQ(encode(tokenizer, text, 1).ids, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(encode(tokenizer, text, full.size()).ids, full);
}

// pad_id is 1, so padding cells hold 1 with mask 0. The long text runs far past the model's limit
// and is cut to kMaxModelTokens, which makes it the longest row and sets the column count. The
// empty text still gets its own ids before its padding. Cells are row-major, with cell (r, c) at r
// * columns + c.
TEST(Tokenizer, BatchPadsToLongestRowWithPadId) {
    const Tokenizer& tokenizer = fixture_tokenizer();
    ASSERT_EQ(pad_id(tokenizer), 1);
    std::string long_text;
    for (int i = 0; i < 400; ++i) long_text += "relazione numero " + std::to_string(i) + " ";
    const std::vector<std::string> texts = {"", "ciao mondo", long_text};
    const BatchEncoding batch = encode_batch(tokenizer, texts);

    ASSERT_EQ(batch.rows, 3u);
    ASSERT_EQ(batch.columns, kMaxModelTokens);
    ASSERT_EQ(batch.input_ids.size(), 3 * kMaxModelTokens);
    ASSERT_EQ(batch.attention_mask.size(), 3 * kMaxModelTokens);
    ASSERT_EQ(batch.token_type_ids.size(), 3 * kMaxModelTokens);
    for (std::size_t r = 0; r < texts.size(); ++r) {
        const std::vector<std::int64_t> ids = encode(tokenizer, texts[r]).ids;
        for (std::size_t c = 0; c < batch.columns; ++c) {
            const std::size_t at = r * batch.columns + c;
            const bool real = c < ids.size();
            ASSERT_EQ(batch.input_ids[at], real ? ids[c] : 1) << "row " << r << " column " << c;
            ASSERT_EQ(batch.attention_mask[at], real ? 1 : 0) << "row " << r << " column " << c;
            ASSERT_EQ(batch.token_type_ids[at], 0);
        }
    }
    // The last cell of the third row: the cut long text still ends in its closing token.
    EXPECT_EQ(batch.input_ids[2 * kMaxModelTokens + kMaxModelTokens - 1], 2);  // </s> survives the cut

    // No texts give a 0 by 0 batch with empty arrays rather than an error.
    const BatchEncoding empty = encode_batch(tokenizer, {});
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.columns, 0u);
    EXPECT_TRUE(empty.input_ids.empty());
}

// Four threads encode every golden case five times with the one shared tokenizer. Each thread
// counts into its own slot so no counter is shared, and all are joined before the counts are
// compared.
TEST(Tokenizer, SharedAcrossThreadsGivesTheSameIds) {
    const json golden = read_json(kModelDir / "golden-tokens.json");
    const json& cases = golden.at("cases");
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop moves on; the rest is captured by reference,
        // which stays valid since every thread is joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (const json& c : cases) {
                    if (encode(fixture_tokenizer(), c.at("text").get<std::string>()).ids != ids_of(c)) ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Tokenizer, RefusesMalformedFilesNamingTheProblem) {
    // Copies the fixture, applies one edit and returns it as text, so each case below differs from
    // a loadable file in one place only.
    const auto with = [](const std::function<void(json&)>& edit) {
        json value = fixture_json();
        edit(value);
        return value.dump();
    };
    const struct {
        const char* name;
        std::string text;
        const char* message_part;
    } cases[] = {
        {"bad JSON", R"({"model": {"type": "Unigram", "vocab": [)", "not JSON"},
        {"not an object", "[1, 2]", "top level"},
        {"no model", with([](json& t) { t.erase("model"); }), "no \"model\""},
        {"other model type", with([](json& t) { t["model"] = {{"type", "BPE"}, {"vocab", json::object()}}; }),
         "model type \"BPE\""},
        {"missing vocab", with([](json& t) { t["model"].erase("vocab"); }), "no \"vocab\""},
        {"empty vocab", with([](json& t) { t["model"]["vocab"] = json::array(); }), "empty vocab"},
        {"vocab entry not a pair", with([](json& t) { t["model"]["vocab"][5] = "piece"; }), "entry 5"},
        {"unk_id outside vocab", with([](json& t) { t["model"]["unk_id"] = 100000; }), "unk_id 100000"},
        {"unknown normalizer", with([](json& t) { t["normalizer"]["normalizers"][1] = {{"type", "Lowercase"}}; }),
         "normalizer type \"Lowercase\""},
        {"bad base64 charsmap",
         with([](json& t) { t["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "not*base64!"; }), "base64"},
        {"charsmap trie past its end",
         with([](json& t) { t["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "/////w=="; }),
         "larger than the charsmap"},
        {"bad regular expression",
         with([](json& t) { t["normalizer"]["normalizers"][1]["pattern"] = {{"Regex", "( {2,}"}}; }),
         "not a valid regular expression"},
        {"unknown pre-tokenizer", with([](json& t) { t["pre_tokenizer"] = {{"type", "Whitespace"}}; }),
         "pre_tokenizer type \"Whitespace\""},
        {"unknown prepend scheme", with([](json& t) { t["pre_tokenizer"]["prepend_scheme"] = "sometimes"; }),
         "prepend_scheme \"sometimes\""},
        {"unknown post-processor", with([](json& t) { t["post_processor"] = {{"type", "BertProcessing"}}; }),
         "post_processor type \"BertProcessing\""},
        {"template names a missing special token",
         with([](json& t) { t["post_processor"]["special_tokens"].erase("</s>"); }), "\"</s>\""},
    };
    // Every refusal is an EmbeddingUnavailable error whose text contains the fragment naming the
    // problem, such as the vocab entry index or the unknown type.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = load_tokenizer(c.text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, ErrorKind::EmbeddingUnavailable);
        EXPECT_NE(result.error().text.find(c.message_part), std::string::npos) << result.error().text;
    }
}

}  // namespace
}  // namespace qz
