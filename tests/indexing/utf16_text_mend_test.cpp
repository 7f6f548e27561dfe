// A library indexed while text files saved as UTF-16 with a byte-order mark
// were read as UTF-8 holds their bytes as U+FFFD and NUL characters, marked
// indexed. The next sync, or the next full job, reads exactly those again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "core/library_state.h"
#include "core/path_text.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "indexing/document_indexing.h"
#include "indexing/folder_scan.h"
#include "indexing/index_jobs.h"
#include "indexing_test_support.h"
#include "platform/opened_file.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TestLibrary;

// Writes a byte-order mark and then each UTF-16 code unit as two bytes in the chosen order. For
// example, 'l' (0x006C) becomes "l\0" little-endian and "\0l" big-endian, and U+1F600 arrives as
// two surrogate units, each written the same way.
std::string utf16_with_mark(std::u16string_view text, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        out += little_endian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

// The text reader as it was: every file UTF-8, ill-formed bytes as U+FFFD.
DocumentRead read_as_utf8(const FileFacts&, const fs::path& file) {
    // The time is taken before the file is opened and goes into the DocumentRead as its third
    // field.
    const auto began = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::error_code error;
    const OpenedFile opened = OpenedFile::open(file, error);
    EXPECT_FALSE(error) << file;
    const std::string bytes = opened.read_all(error);
    EXPECT_FALSE(error) << file;
    // Every byte goes through lossy UTF-8 decoding. A mark FF FE becomes two U+FFFD, and each zero
    // byte of a UTF-16 unit stays in the text as a NUL character. The stamp comes from the opened
    // file's size and its modification time in whole seconds.
    return DocumentRead{ExtractedText{decode_utf8_lossy(bytes), "native", 0, 0},
                        FileStamp{static_cast<std::int64_t>(opened.size()), unix_seconds(opened.modified())}, began};
}

class Utf16MendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text mixes ASCII, a two-byte UTF-8 character and one outside the basic plane, so
        // both a single unit and a surrogate pair are encoded.
        write("le.txt", utf16_with_mark(u"little endian notes caff\u00E8 \U0001F600", true));
        write("sub/be.md", utf16_with_mark(u"big endian heading \u4E2D\u6587", false));
        write("plain.txt", "plain text as UTF-8");
        // Begin with two bytes that are no mark: read the same before and after.
        write("ff-ff.txt", "\xFF\xFF latin bytes");
        // E9 E9 is two ill-formed bytes but not a byte-order mark, so this file has to read the
        // same before and after.
        write("latin1.csv", "\xE9\xE9;caf\xE9");
        // A lone FE is too short to be a two-byte mark.
        write("fe.txt", "\xFE" "alone");
        test::age_files(lib_.folder);
    }

    void write(const std::string& name, std::string_view bytes) { test::write_file(lib_.folder / name, bytes); }
    // This is the stored form of the path, which documents and extraction_cache both key on as
    // absolute_path.
    std::string key(const std::string& name) { return stored_path_text(lib_.folder / name); }

    // Indexes every file as the earlier reader did, cache rows included.
    void index_as_before() {
        // All three tables are emptied first, so every row the tests see afterwards comes from the
        // loop below.
        ASSERT_TRUE(execute_sql(db_, "DELETE FROM extraction_cache").ok());
        ASSERT_TRUE(execute_sql(db_, "DELETE FROM chunks_fts").ok());
        ASSERT_TRUE(execute_sql(db_, "DELETE FROM documents").ok());
        for (const fs::path& file : scan_directory(lib_.folder)) {
            auto facts = read_file_facts(lib_.folder, file);
            ASSERT_TRUE(facts.ok()) << file;
            // Passing read_as_utf8 as the reader makes the document rows and the cache rows hold
            // the lossy text.
            auto indexed = index_document(db_, *facts, file, *lib_.data.embedding_slot, lib_.model_source(),
                                          read_as_utf8);
            ASSERT_TRUE(indexed.ok()) << file << ": " << indexed.error().text;
        }
    }

    IndexJobStatus run(JobOperation operation) {
        IndexJob job;
        job.db_path = lib_.data.db_path;
        job.models_dir = lib_.data.models_dir;
        job.embedding_slot = lib_.data.embedding_slot;
        job.status = lib_.data.index_job;
        job.folder = lib_.folder;
        job.operation = operation;
        job.download_base = lib_.data.download_base;
        EXPECT_TRUE(start_index_job(std::move(job)).ok());
        return lib_.wait_until_finished();
    }

    // absolute_path -> "id|status|first passage"
    std::map<std::string, std::string> documents() {
        std::map<std::string, std::string> rows;
        // The LEFT JOIN keeps a document that has no chunk 0, and its passage becomes "". Because
        // the id is part of each row string, a document indexed again under a new id no longer
        // compares equal.
        auto s = Statement::prepare(db_, "SELECT d.absolute_path, d.id, d.status, c.content FROM documents d "
                                         "LEFT JOIN chunks c ON c.document_id = d.id AND c.chunk_index = 0");
        while (*s->step()) {
            rows[*s->column_text(0)] = std::to_string(*s->column_int64(1)) + "|" + *s->column_text(2) + "|" +
                                       s->column_optional_text(3)->value_or("");
        }
        return rows;
    }

    std::string cached_text(const std::string& name) {
        auto s = Statement::prepare(db_, "SELECT text FROM extraction_cache WHERE absolute_path = ?");
        EXPECT_TRUE(s->bind_text(1, key(name)).ok());
        EXPECT_TRUE(*s->step()) << name;
        return *s->column_text(0);
    }

    TestLibrary lib_;
    DbConnection db_ = lib_.db();
};

const std::string kMark = "\xEF\xBB\xBF";
const std::string kTwoReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD";

TEST_F(Utf16MendTest, TheNextSyncReadsAgainOnlyTheUtf16FilesReadAsUtf8) {
    index_as_before();
    const auto before = documents();
    ASSERT_TRUE(cached_text("le.txt").starts_with(kTwoReplacements));
    // The needle is built with an explicit length of 5 because its embedded NULs would cut a plain
    // literal short.
    ASSERT_NE(cached_text("le.txt").find(std::string("l\0i\0t", 5)), std::string::npos);
    ASSERT_TRUE(cached_text("sub/be.md").starts_with(kTwoReplacements));

    const auto synced = run(JobOperation::Sync);
    EXPECT_EQ(synced.phase, "complete");
    // Of the six files, only the two UTF-16 ones are taken by the sync.
    EXPECT_EQ(synced.total_files, 2u);
    EXPECT_EQ(synced.indexed_documents, 2u);
    EXPECT_EQ(synced.removed_documents, 0u);

    const auto after = documents();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [path, row] : before) {
        if (path == key("le.txt") || path == key("sub/be.md")) {
            EXPECT_NE(after.at(path), row) << path;
        } else {
            EXPECT_EQ(after.at(path), row) << path;
        }
    }
    // The mark is re-encoded as EF BB BF. The è becomes C3 A8, and the surrogate pair becomes the
    // single four-byte sequence F0 9F 98 80.
    EXPECT_EQ(cached_text("le.txt"), kMark + "little endian notes caff\xC3\xA8 \xF0\x9F\x98\x80");
    EXPECT_EQ(cached_text("sub/be.md"), kMark + "big endian heading \xE4\xB8\xAD\xE6\x96\x87");
    // Cutting at the first '|' drops the changed id and compares only the status and the first
    // passage.
    EXPECT_EQ(after.at(key("le.txt")).substr(after.at(key("le.txt")).find('|')),
              "|indexed|" + kMark + "little endian notes caff\xC3\xA8 \xF0\x9F\x98\x80");
    // What begins with two invalid bytes that are no mark stays as it was read.
    EXPECT_TRUE(cached_text("ff-ff.txt").starts_with(kTwoReplacements));
    EXPECT_TRUE(cached_text("latin1.csv").starts_with(kTwoReplacements));

    // Mended: nothing is read again, now or later.
    EXPECT_EQ(run(JobOperation::Sync).phase, "idle");
    EXPECT_EQ(documents(), after);
}

TEST_F(Utf16MendTest, AFullJobTakesNoStaleTextFromTheCache) {
    index_as_before();
    for (const char* name : {"le.txt", "ff-ff.txt", "plain.txt"}) {
        auto facts = read_file_facts(lib_.folder, lib_.folder / name);
        ASSERT_TRUE(facts.ok());
        auto cached = cached_extraction(db_, *facts);
        ASSERT_TRUE(cached.ok());
        // The lookup gives no row only for le.txt: its stale UTF-8 reading is withheld, while the
        // other files' rows are still served.
        EXPECT_EQ(cached->has_value(), std::string(name) != "le.txt") << name;
    }

    const auto full = run(JobOperation::Full);
    EXPECT_EQ(full.phase, "complete");
    // All six files are indexed by the full job.
    EXPECT_EQ(full.indexed_documents, 6u);
    EXPECT_EQ(cached_text("le.txt"), kMark + "little endian notes caff\xC3\xA8 \xF0\x9F\x98\x80");
    EXPECT_EQ(cached_text("sub/be.md"), kMark + "big endian heading \xE4\xB8\xAD\xE6\x96\x87");
    // Each of the two FF bytes becomes one U+FFFD, and the rest of the file is unchanged.
    EXPECT_EQ(cached_text("ff-ff.txt"), kTwoReplacements + " latin bytes");
    // The sync after the full job stays idle, so nothing is left to be read again.
    EXPECT_EQ(run(JobOperation::Sync).phase, "idle");
}

}  // namespace
}  // namespace qz
