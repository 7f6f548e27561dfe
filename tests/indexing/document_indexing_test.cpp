/*
 * Checks the indexing path from passage splitting to stored rows. split_passages cuts text into
 * overlapping word windows bounded in bytes, passage_texts turns them into model input,
 * encode_embedding stores vectors as bytes, and outcome_from_extraction maps an extraction result
 * and extension to a status. IndexDocumentTest runs index_document against a TestLibrary's
 * database and checks the documents, chunks, chunks_fts and extraction_cache rows left after
 * success, skips, cache reuse and failures. The last test shares the library's embedding slot
 * between an indexing thread and a search thread, holding the lock to fix the order in which they
 * wait.
 */
#include "indexing/document_indexing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "indexing_test_support.h"
#include "support/pdf_bytes.h"
#include "support/lock_waiters.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TestLibrary;
using test::words;

// Windows start every 600 words and hold up to 700, and a new one starts only while words remain
// past the previous window's end. So 701 words give words 0–699 and 600–700 (101 words). 1300
// words give 0–699 and 600–1299, and the would-be third window at 1200 adds nothing. 1301 words
// add 1200–1300, again 101 words.
TEST(PassagesTest, SevenHundredWordWindowsEverySixHundred) {
    struct Case {
        std::size_t words;
        std::vector<std::uint64_t> sizes;
    } cases[] = {
        {0, {}}, {1, {1}}, {700, {700}}, {701, {700, 101}}, {1300, {700, 700}}, {1301, {700, 700, 101}},
    };
    for (const auto& c : cases) {
        auto passages = split_passages(words(c.words));
        std::vector<std::uint64_t> sizes;
        for (auto& p : passages) sizes.push_back(p.words);
        EXPECT_EQ(sizes, c.sizes) << c.words << " words";
    }
    auto three = split_passages(words(1301));
    // The second window begins at word 600, which words() spells "w600".
    EXPECT_EQ(three[1].text.substr(0, 5), "w600 ");
    // The third passage is all the text after the first 1200 words and the blank that follows
    // them.
    EXPECT_EQ(three[2].text, words(1301).substr(words(1200).size() + 1));
}

// A text without blanks is no longer one passage of any size: a run longer
// than a passage may hold is cut into pieces, and a window of long words ends
// before it passes the bound. Ordinary text never meets it (above).
TEST(PassagesTest, PassagesAreBoundedInBytesWhateverTheirWords) {
    // The cases are one blank-free run one and a half passages long, the same run between short
    // words, and a run of two-byte characters just over a passage.
    constexpr std::size_t P = kMaxPassageBytes;
    const std::string run(P + P / 2, 'x');
    const std::string accents = [] {
        std::string text;
        while (text.size() < P + 1) text += "\u00E9";  // two bytes each: no cut may split one
        return text;
    }();
    const struct {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {run, {run.substr(0, P), run.substr(P)}},
        {"a b c " + run + " d e", {"a b c", run.substr(0, P), run.substr(P) + " d e"}},
        {accents, {accents.substr(0, P), accents.substr(P)}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const auto& passage : split_passages(c.text)) texts.push_back(passage.text);
        EXPECT_EQ(texts, c.expected) << c.text.substr(0, 10);
    }

    // Wide rows without blanks: windows end early, overlap by a seventh of
    // their words, and leave no word out.
    std::vector<std::string> rows;
    // 2000 rows, each its name plus 400 commas, joined by single blanks. Every word is over 400
    // bytes, so the byte bound, not the 700-word count, ends each window.
    std::string table;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back("row" + std::to_string(i) + std::string(400, ','));
        table += (i ? " " : "") + rows.back();
    }
    const auto passages = split_passages(table);
    // first is the lowest row a passage may start at, one past the previous start. next_unseen is
    // the first row not yet in any passage, so a start beyond it would skip a row.
    std::size_t first = 0, next_unseen = 0;
    for (const auto& passage : passages) {
        EXPECT_LE(passage.text.size(), P);
        // A passage's first word is a whole row, found by its position in rows.
        const std::size_t start = std::find(rows.begin(), rows.end(), passage.text.substr(0, passage.text.find(' '))) -
                                  rows.begin();
        EXPECT_GE(start, first);
        EXPECT_LE(start, next_unseen) << "a row left out";
        // Words are separated by single blanks, so a passage's word count is its blanks plus one.
        EXPECT_EQ(passage.words, static_cast<std::uint64_t>(std::count(passage.text.begin(), passage.text.end(), ' ') + 1));
        first = start + 1;
        next_unseen = start + passage.words;
        // Every passage except the last holds between 600 and 700 words.
        if (&passage != &passages.back()) {
            EXPECT_GT(passage.words, 600u);
            EXPECT_LT(passage.words, 700u);
        }
    }
    // The last passage reaches the last row.
    EXPECT_EQ(next_unseen, rows.size());
}

TEST(PassagesTest, EmbeddingInputIsNormalisedPassageText) {
    // The passage text is lowercased, its accent dropped, the apostrophe turned into a blank and
    // the question mark removed, then prefixed with "passage: ".
    auto texts = passage_texts({{"Perch\u00E9 l'IVA?", 2}});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "passage: perche l iva");
}

TEST(EmbeddingStorageTest, LittleEndianSinglePrecision) {
    // Each float takes four bytes, least significant first, so two floats make eight bytes; no
    // floats make an empty blob.
    auto blob = encode_embedding({1.0f, -2.5f});
    EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
    EXPECT_TRUE(encode_embedding({}).empty());
}

// Each case passes an extraction result and the file's extension. On a pdf, a failure other than
// too large or too slow asks for OCR with source ocr_unavailable, and text that is only blanks
// asks for OCR as ocr_empty; on other extensions the same failure is skipped. Runs of whitespace
// are collapsed and trimmed, so " two\n\twords " becomes "two words".
TEST(StatusRulesTest, OutcomeFromExtraction) {
    auto failed = [](const char* text) { return ExtractionResult::failure(text); };
    auto text = [](const char* t, const char* source = "native", std::uint64_t ocr = 0) {
        return ExtractionResult(ExtractedText{t, source, ocr, 0});
    };
    struct Case {
        ExtractionResult result;
        const char* extension;
        ExtractionOutcome expected;
    } cases[] = {
        {failed("windows_ocr_failed"), "pdf", {"requires_ocr", "windows_ocr_failed", "", "ocr_unavailable", 0, 0}},
        {failed("invalid zip"), "docx", {"skipped", "invalid zip", "", "native", 0, 0}},
        {text(" two\n\twords "), "txt", {"indexed", std::nullopt, "two words", "native", 0, 0}},
        {text("scanned text", "ocr", 2), "pdf", {"indexed", std::nullopt, "scanned text", "ocr", 2, 0}},
        {text(" \n", "native"), "pdf", {"requires_ocr", "ocr_empty", "", "native", 0, 0}},
        {text(""), "md", {"skipped", "empty_text", "", "native", 0, 0}},
        // Too large or too slow to read is no matter for OCR; the system's
        // failures are recorded as any other.
        {ExtractionResult::failure("text is larger than 64 MiB", ExtractionFailure::TooLarge), "pdf",
         {"skipped", "text is larger than 64 MiB", "", "native", 0, 0}},
        {ExtractionResult::failure("reading took longer than 2 minutes", ExtractionFailure::TooSlow), "pdf",
         {"skipped", "reading took longer than 2 minutes", "", "native", 0, 0}},
        {ExtractionResult::failure("Permission denied", ExtractionFailure::Io), "pdf",
         {"requires_ocr", "Permission denied", "", "ocr_unavailable", 0, 0}},
        {ExtractionResult::failure("Permission denied", ExtractionFailure::Io), "txt",
         {"skipped", "Permission denied", "", "native", 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_from_extraction(c.result, c.extension), c.expected) << c.extension;
    }
}

// Reads one row of a query as texts (NULL as "<null>").
std::vector<std::string> row(DbConnection& db, const std::string& sql) {
    // Returns an empty vector when the query yields no row or its step fails; integer columns are
    // printed in decimal, and any other non-null type is read as text.
    auto s = Statement::prepare(db, sql);
    EXPECT_TRUE(s.ok()) << sql;
    std::vector<std::string> out;
    auto step = s->step();
    if (!step.ok() || !*step) return out;
    for (int i = 0; i < s->column_count(); ++i) {
        switch (s->column_type(i)) {
            case SqlType::Null: out.push_back("<null>"); break;
            case SqlType::Integer: out.push_back(std::to_string(*s->column_int64(i))); break;
            default: out.push_back(*s->column_text(i));
        }
    }
    return out;
}

// The query's single integer result.
std::int64_t count(DbConnection& db, const std::string& sql) { return *query_int64(db, sql); }

// lib_ is declared before db_ so the library exists when db_'s initialiser opens its database;
// swapping the two members would open it on an unbuilt library.
class IndexDocumentTest : public ::testing::Test {
protected:
    // Paths are stored relative to the library's folder, and the model comes from the library's
    // own slot and source, shared by every call in one test.
    Result<IndexedDocument> index(const fs::path& file) {
        return index_document(db_, lib_.folder, file, *lib_.data.embedding_slot, lib_.model_source());
    }

    static void write_aged(const fs::path& file, std::string_view content) {
        test::write_file(file, content);
        test::age_files(file);
    }

    TestLibrary lib_;
    DbConnection db_ = lib_.db();
};

TEST_F(IndexDocumentTest, WritesDocumentPassagesEmbeddingsAndFullTextRows) {
    const fs::path file = lib_.folder / "sub" / "notes.txt";
    // 701 words split into passages of 700 and 101 words, hence two chunks, two embeddings and a
    // last chunk with token_count 101.
    test::write_file(file, words(701));
    auto result = index(file);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->status, "indexed");
    EXPECT_EQ(result->chunk_count, 2u);
    EXPECT_EQ(result->embedded_count, 2u);

    // The relative path uses '/', and text_chars is the byte length of the already single-spaced
    // text.
    EXPECT_EQ(row(db_, "SELECT absolute_path, relative_path, filename, extension, size_bytes, status, error, "
                       "extraction_source, text_chars FROM documents"),
              (std::vector<std::string>{file.string(), "sub/notes.txt", "notes.txt", "txt",
                                        std::to_string(fs::file_size(file)), "indexed", "<null>", "native",
                                        std::to_string(words(701).size())}));
    // modified_unix is whole seconds since the epoch for the file's modification time, converted
    // from the file clock to the system clock.
    EXPECT_EQ(row(db_, "SELECT modified_unix FROM documents")[0],
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch())
                                 .count()));
    EXPECT_EQ(row(db_, "SELECT chunk_index, token_count, embedding_dim FROM chunks ORDER BY chunk_index DESC"),
              (std::vector<std::string>{"1", "101", "384"}));
    // Each chunk has one full-text row carrying the document's relative path and filename.
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM chunks_fts WHERE relative_path = 'sub/notes.txt' AND "
                         "filename = 'notes.txt' AND chunk_id IN (SELECT id FROM chunks)"),
              2);

    // Stored vectors: 384 little-endian floats of length 1.
    auto s = Statement::prepare(db_, "SELECT embedding FROM chunks");
    while (*s->step()) {
        auto blob = *s->column_blob(0);
        ASSERT_EQ(blob.size(), 384u * 4);
        double sum = 0;
        for (std::size_t i = 0; i < blob.size(); i += 4) {
            // Rebuilds each little-endian float. The top byte is widened to 32 unsigned bits
            // before its shift by 24, so the shift cannot land in the sign bit of a promoted int.
            // memcpy then reads the bits as a float, and the squares of a unit vector sum to 1.
            std::uint32_t bits = blob[i] | blob[i + 1] << 8 | blob[i + 2] << 16 | std::uint32_t(blob[i + 3]) << 24;
            float f;
            std::memcpy(&f, &bits, 4);
            sum += double(f) * f;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST_F(IndexDocumentTest, EmptyAndDamagedFilesAreSkippedWithoutTheModel) {
    // A slot with no model and no way to get one: touching it would fail.
    PoisonMutex<EmbeddingModelSlot> no_model;
    EmbeddingModelSource nowhere{lib_.dir / "no-models", "http://127.0.0.1:9/x", {}};
    test::write_file(lib_.folder / "empty.txt", "");
    test::write_file(lib_.folder / "broken.docx", "this is not a zip archive");
    // The docx error text is the reader's own, so it is only checked to be present; an empty
    // expected text marks that case.
    for (auto [name, error] : {std::pair{"empty.txt", "empty_text"}, std::pair{"broken.docx", ""}}) {
        auto result = index_document(db_, lib_.folder, lib_.folder / name, no_model, nowhere);
        ASSERT_TRUE(result.ok()) << name << ": " << result.error().text;
        EXPECT_EQ(result->status, "skipped");
        EXPECT_EQ(result->chunk_count, 0u);
        auto stored = row(db_, std::string("SELECT error, extraction_source FROM documents WHERE filename = '") +
                                   name + "'");
        if (*error) {
            EXPECT_EQ(stored[0], error);
        } else {
            EXPECT_NE(stored[0], "<null>");
            EXPECT_FALSE(stored[0].empty());
        }
        EXPECT_EQ(stored[1], "native");
    }
    // The skipped files never reached for the model, so the slot still has no runner.
    EXPECT_FALSE(no_model.lock()->runner);
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(IndexDocumentTest, CacheRowIsUsedUntilTheFileChanges) {
    const fs::path file = lib_.folder / "a.md";
    // The cached text collapses the newline and tab into one blank; a text_chars of 4 counts
    // bytes, two for é and one each for the blank and b.
    write_aged(file, "\u00E9\n\tb");
    ASSERT_TRUE(index(file).ok());
    EXPECT_EQ(row(db_, "SELECT text, text_chars, extractor_version FROM extraction_cache"),
              (std::vector<std::string>{"\u00E9 b", "4", "text-extraction-v4-native-ocr-errors"}));

    // A tampered cache row shows whether the next indexing extracts again.
    ASSERT_TRUE(execute_sql(db_, "UPDATE extraction_cache SET text = 'from the cache'; DELETE FROM chunks_fts; "
                                 "DELETE FROM chunks; DELETE FROM documents")
                    .ok());
    // With the derived rows gone, indexing again rebuilds them from the cache row, so the chunk
    // holds the tampered text and the file was not read.
    ASSERT_TRUE(index(file).ok());
    EXPECT_EQ(row(db_, "SELECT content FROM chunks")[0], "from the cache");

    // Only the modification time changes: extracted again, cache row replaced.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
    ASSERT_TRUE(execute_sql(db_, "DELETE FROM chunks_fts; DELETE FROM chunks; DELETE FROM documents").ok());
    ASSERT_TRUE(index(file).ok());
    EXPECT_EQ(row(db_, "SELECT content FROM chunks")[0], "\u00E9 b");
    // The new extraction replaces the cache row instead of adding a second one.
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM extraction_cache"), 1);
    EXPECT_EQ(row(db_, "SELECT text FROM extraction_cache")[0], "\u00E9 b");
}

// A PDF whose reading outlasts its time is recorded and kept as a file too
// large is: skipped with the reason, cached, and not read again until it
// changes.
TEST_F(IndexDocumentTest, ReadingPastItsTimeIsSkippedAndCachedLikeASizeCap) {
    const fs::path file = lib_.folder / "shared.pdf";
    // A page content stream of repeated text lines past 35,000 bytes, shared by 2000 pages, so
    // reading all the text outlasts the one-second limit set below.
    std::string stream = "BT /F1 1 Tf 20 830 Td 0.7 TL\n";
    while (stream.size() < 35'000) stream += "(contract invoice payment delivery report budget) '\n";
    write_aged(file, test::pdf_of_pages_sharing(stream + "ET", 2000));
    ReadLimits limits;
    limits.pdf_text_time = std::chrono::seconds(1);
    int readings = 0;
    // The reader counts its calls; one reading over two rounds shows that the second round took
    // the skip from the cache row.
    const TextReader reader = [&](const FileFacts& facts, const fs::path& path) {
        ++readings;
        return read_document(path, facts.extension, limits);
    };
    // The file facts are read once and passed to the overload that takes a reader instead of a
    // folder.
    auto facts = read_file_facts(lib_.folder, file);
    ASSERT_TRUE(facts.ok());
    for (int round = 0; round < 2; ++round) {
        auto result = index_document(db_, *facts, file, *lib_.data.embedding_slot, lib_.model_source(), reader);
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(result->status, "skipped");
        EXPECT_EQ(row(db_, "SELECT status, error, extraction_source, ocr_pages, text_chars FROM documents"),
                  (std::vector<std::string>{"skipped", "reading took longer than 1 second", "native", "0", "0"}));
        EXPECT_EQ(row(db_, "SELECT status, error, extraction_source, text FROM extraction_cache"),
                  (std::vector<std::string>{"skipped", "reading took longer than 1 second", "native", ""}));
        // Removing the document row makes the second round handle the file anew, where only the
        // cache row keeps it from being read again.
        ASSERT_TRUE(execute_sql(db_, "DELETE FROM documents").ok());
    }
    EXPECT_EQ(readings, 1);
}

TEST_F(IndexDocumentTest, FileOutsideTheFolderKeepsItsWholePath) {
    // Outside the folder no relative path exists, so the whole path is stored in its place.
    const fs::path file = lib_.dir / "elsewhere" / "b.txt";
    test::write_file(file, "outside");
    ASSERT_TRUE(index(file).ok());
    EXPECT_EQ(row(db_, "SELECT relative_path FROM documents")[0], file.string());
}

TEST_F(IndexDocumentTest, FailedWriteLeavesNoDocumentButKeepsTheCacheRow) {
    // The trigger aborts every insert into chunks with "disk is full", which index_document
    // returns as a runtime error. The write is rolled back, leaving no open transaction and no
    // document row, while the cache row stays.
    ASSERT_TRUE(execute_sql(db_, "CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN "
                                 "SELECT RAISE(ABORT, 'disk is full'); END")
                    .ok());
    const fs::path file = lib_.folder / "c.txt";
    write_aged(file, words(800));
    auto result = index(file);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), runtime_error("disk is full"));
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM documents"), 0);
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM extraction_cache"), 1);
}

TEST_F(IndexDocumentTest, MissingModelFailsAfterTheCacheWrite) {
    // Extraction and its cache row come first; only the embedding step, with no model to load,
    // fails, so there is still no document row.
    PoisonMutex<EmbeddingModelSlot> no_model;
    EmbeddingModelSource nowhere{lib_.dir / "no-models", "http://127.0.0.1:9/x", {}};
    const fs::path file = lib_.folder / "d.txt";
    write_aged(file, "some words");
    auto result = index_document(db_, lib_.folder, file, no_model, nowhere);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::EmbeddingUnavailable);
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM documents"), 0);
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM extraction_cache"), 1);
}

// A search that comes while a document's passages are embedded gets the model
// at the end of a batch, while the document still waits for its next one, and
// the document's rows are those it gets alone. A lock poisoned meanwhile
// fails the document as a poisoned lock fails it from the start: the cache row
// kept, no document row.
TEST_F(IndexDocumentTest, ASearchGetsTheModelBetweenTwoBatchesOfADocument) {
    const fs::path file = lib_.folder / "long.txt";
    // 24,000 words in windows starting every 600 give 40 passages, the last starting at word
    // 23,400.
    write_aged(file, words(600 * 40));  // 40 passages, five batches
    // One string of every chunk's index, size, dimension, embedding bytes and content in order, so
    // a run can be compared with the solo run byte for byte.
    const std::string chunks_sql =
        "SELECT group_concat(chunk_index || ':' || token_count || ':' || embedding_dim || ':' || hex(embedding) || "
        "':' || content, '|') FROM (SELECT * FROM chunks ORDER BY chunk_index)";
    ASSERT_TRUE(index(file).ok());
    const std::vector<std::string> alone = row(db_, chunks_sql);
    PoisonMutex<EmbeddingModelSlot>& slot = *lib_.data.embedding_slot;
    // The same race runs twice: once to compare rows, and once with the lock poisoned while the
    // document waits.
    for (const bool poison : {false, true}) {
        SCOPED_TRACE(poison ? "poisoned between batches" : "");
        ASSERT_TRUE(execute_sql(db_, "DELETE FROM chunks_fts; DELETE FROM chunks; DELETE FROM documents").ok());
        // Starts as an error, so a job that never assigns a result cannot pass.
        Result<IndexedDocument> indexed = runtime_error("not indexed");
        bool document_waited_again = false;
        std::thread job, search;
        {
            // The main thread holds the model lock until the job is waiting on it, then until the
            // search waits too, and only then releases it.
            auto held = slot.lock();
            job = std::thread([&] {
                // Each thread opens its own connection rather than sharing db_.
                DbConnection db = lib_.db();
                indexed = index_document(db, lib_.folder, file, slot, lib_.model_source());
            });
            test::wait_for_waiters(slot, 1);
            search = std::thread([&] {
                auto model = ensure_embedding_model(slot, lib_.model_source(), nullptr);
                EXPECT_TRUE(model.ok() && embed_texts(*model, {"query: parole"}, 1).ok());
                // True when the job is waiting again while the search holds the model, meaning the
                // document still has batches left.
                document_waited_again = test::wait_for_waiters(slot, 1);
                DbConnection db = lib_.db();
                // While the document waits between batches, no documents row exists yet.
                EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents"), 0);
                if (poison) slot.poison();
            });
            test::wait_for_waiters(slot, 2);
        }
        search.join();
        job.join();
        EXPECT_TRUE(document_waited_again);
        if (poison) {
            ASSERT_FALSE(indexed.ok());
            // The poisoned lock fails the document with model_lock_failed; as in the other failure
            // tests, the cache row stays and no document row is written.
            EXPECT_EQ(indexed.error(), embedding_unavailable("model_lock_failed"));
            EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM documents"), 0);
            EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM extraction_cache"), 1);
        } else {
            ASSERT_TRUE(indexed.ok()) << indexed.error().text;
            EXPECT_EQ(indexed->chunk_count, 40u);
            // The rows, embeddings included, match the solo run exactly, even with the search in
            // between.
            EXPECT_EQ(row(db_, chunks_sql), alone);
        }
    }
}

TEST_F(IndexDocumentTest, UnreadableMetadataIsARuntimeError) {
    auto result = index(lib_.folder / "vanished.txt");
    ASSERT_FALSE(result.ok());
    // Reading the metadata of a missing file fails as a runtime error with the system's error
    // text.
    EXPECT_EQ(result.error(), runtime_error("No such file or directory"));
}

}  // namespace
}  // namespace qz
