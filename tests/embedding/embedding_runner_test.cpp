// The sentence-embedding runner on the fixture model with the real ONNX
// Runtime, and how a broken runtime, model or tokenizer is reported.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "embedding/embedding_model.h"
#include "embedding/embedding_runner.h"
#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

using test::TempDir;

const std::filesystem::path kFixtures = std::filesystem::path(QZ_FIXTURES_DIR) / "embedding-model";

EmbeddingModelFiles fixture_files() {
    return {test::read_file(kFixtures / "tokenizer.json"), test::read_file(kFixtures / "config.json"),
            test::read_file(kFixtures / "special_tokens_map.json"),
            test::read_file(kFixtures / "tokenizer_config.json"),
            test::read_file(kFixtures / "model_optimized.onnx")};
}

TEST(EmbeddingRunner, MatchesTheReferenceEmbeddingsForEveryBatchSize) {
    auto reference = nlohmann::json::parse(test::read_file(kFixtures / "reference-embeddings.json"));
    const EmbeddingModelFiles files = fixture_files();
    auto tokenizer = load_tokenizer(files.tokenizer_json);
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().text;
    std::vector<std::string> texts;
    std::vector<nlohmann::json> expected_vectors;
    for (const auto& entry : reference["texts"]) {
        texts.push_back(entry["text"].get<std::string>());
        expected_vectors.push_back(entry["embedding"]);
        // Tells a tokenizer disagreement apart from a runner fault.
        EXPECT_EQ(encode(*tokenizer, texts.back()).ids, entry["ids"].get<std::vector<std::int64_t>>()) << texts.back();
    }
    ASSERT_GE(texts.size(), 4u);

    auto runner = EmbeddingRunner::create(files);
    ASSERT_TRUE(runner.ok()) << runner.error().text;
    // Batches mix texts of different lengths, so padding must not leak into the mean.
    for (std::size_t batch : {1u, 3u, 8u}) {
        SCOPED_TRACE("batch size " + std::to_string(batch));
        auto vectors = (*runner)->embed(texts, batch);
        ASSERT_TRUE(vectors.ok()) << vectors.error().text;
        ASSERT_EQ(vectors->size(), texts.size());
        for (std::size_t t = 0; t < texts.size(); ++t) {
            const auto& expected = expected_vectors[t];
            ASSERT_EQ((*vectors)[t].size(), kEmbeddingDimension);
            ASSERT_EQ(expected.size(), kEmbeddingDimension);
            double worst = 0;
            for (std::size_t k = 0; k < kEmbeddingDimension; ++k)
                worst = std::max(worst, std::abs((*vectors)[t][k] - expected[k].get<double>()));
            EXPECT_LE(worst, 1e-5) << texts[t];
        }
    }

    auto none = (*runner)->embed({}, 8);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(EmbeddingRunner, LongTextsAreCutToTheModelsInputLimit) {
    auto runner = EmbeddingRunner::create(fixture_files());
    ASSERT_TRUE(runner.ok()) << runner.error().text;
    std::string long_text;
    for (int i = 0; i < 2000; ++i) long_text += "fattura contratto ";
    auto vectors = (*runner)->embed({long_text, long_text + "relazione"}, 2);
    ASSERT_TRUE(vectors.ok()) << vectors.error().text;
    // Both are cut within the repeated words, so they embed alike.
    for (std::size_t k = 0; k < kEmbeddingDimension; ++k)
        ASSERT_NEAR((*vectors)[0][k], (*vectors)[1][k], 1e-6);
}

TEST(EmbeddingRunner, LoadsTheDevelopmentRuntimeOnDemand) {
    auto runtime = load_onnx_runtime();
    ASSERT_TRUE(runtime.ok()) << runtime.error().text;
    EXPECT_EQ(onnx_runtime_version(**runtime), "1.24.3");
}

// Every way the runner cannot be built: a clear EmbeddingUnavailable, no
// crash, and the slot stays empty for the next attempt. A file the runner
// cannot load is removed, though it was in place before the call, so the next
// attempt fetches it again; a runtime that cannot be loaded blames no file.
TEST(EmbeddingRunner, BrokenRuntimeModelOrTokenizerLeavesTheSlotEmpty) {
    struct Case {
        const char* name;
        std::string library;  // "" no library; "bogus"; "libm": a real library that is not ONNX Runtime
        bool use_dev_runtime;
        std::string model;
        std::string tokenizer;
        std::string expected_text;
        std::vector<std::string> removed;
    };
    const EmbeddingModelFiles good = fixture_files();
    const std::string model = "model_optimized.onnx", tokenizer = "tokenizer.json";
    const std::vector<Case> cases = {
        {"no library", "", false, good.model_onnx, good.tokenizer_json, "was not found", {}},
        {"bogus library", "bogus", false, good.model_onnx, good.tokenizer_json, "cannot load the ONNX Runtime library",
         {}},
        {"not onnx runtime", "libm", false, good.model_onnx, good.tokenizer_json, "is not ONNX Runtime", {}},
        {"corrupt model", "", true, std::string(4096, '\x17'), good.tokenizer_json, "could not load the model", {model}},
        {"malformed tokenizer", "", true, good.model_onnx, R"({"model": {"type": "Unigram", "vocab": [)",
         "tokenizer.json: ", {tokenizer}},
        // The tokenizer loads beside the session; its failure still wins.
        {"malformed tokenizer, corrupt model", "", true, std::string(4096, '\x17'), "{", "tokenizer.json: ",
         {tokenizer, model}},
        {"malformed tokenizer, no library", "", false, good.model_onnx, "{", "tokenizer.json: ", {tokenizer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const auto model_dir = embedding_model_dir(temp / "models");
        test::write_file(model_dir / "model_optimized.onnx", c.model);
        test::write_file(model_dir / "tokenizer.json", c.tokenizer);
        test::write_file(model_dir / "config.json", good.config_json);
        test::write_file(model_dir / "special_tokens_map.json", good.special_tokens_map_json);
        test::write_file(model_dir / "tokenizer_config.json", good.tokenizer_config_json);

        std::vector<std::filesystem::path> runtime_dirs;
        if (c.use_dev_runtime) {
            runtime_dirs = default_onnx_runtime_dirs();
        } else {
            const auto lib_dir = temp / "lib";
            std::filesystem::create_directories(lib_dir);
            if (c.library == "bogus") test::write_file(lib_dir / kOnnxRuntimeLibraryName, "this is not a library\n");
            if (c.library == "libm")
                std::filesystem::create_symlink("/lib/x86_64-linux-gnu/libm.so.6", lib_dir / kOnnxRuntimeLibraryName);
            runtime_dirs = {lib_dir};
        }

        PoisonMutex<EmbeddingModelSlot> slot;
        // No server: every file is present, so nothing is fetched.
        EmbeddingModelSource source{temp / "models", "http://127.0.0.1:1/unused", runtime_dirs};
        auto result = ensure_embedding_model(slot, source, nullptr);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, ErrorKind::EmbeddingUnavailable);
        EXPECT_NE(result.error().text.find(c.expected_text), std::string::npos) << result.error().text;
        EXPECT_EQ(slot.lock()->runner, nullptr);
        EXPECT_FALSE(slot.is_poisoned());
        for (const std::string& name : {model, tokenizer, std::string("config.json")}) {
            const bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
            EXPECT_EQ(std::filesystem::exists(model_dir / name), !removed) << name;
        }
    }
}

TEST(EmbeddingStorageTest, NormalisesUnlessLengthIsAtMostEpsilon) {
    std::vector<float> v{3.0f, 4.0f};
    l2_normalize(v);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);

    for (std::vector<float> unchanged : {std::vector<float>{0.0f, 0.0f}, std::vector<float>{0x1p-23f, 0.0f},
                                         std::vector<float>{}}) {
        auto copy = unchanged;
        l2_normalize(copy);
        EXPECT_EQ(copy, unchanged);
    }
    std::vector<float> just_above{0x1p-22f, 0.0f};
    l2_normalize(just_above);
    EXPECT_FLOAT_EQ(just_above[0], 1.0f);
}

}  // namespace
}  // namespace qz
