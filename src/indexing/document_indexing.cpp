/*
 * Turns one file into stored rows. It reads the file's text or reuses a cached extraction, settles
 * an outcome status, splits indexed text into overlapping passages, embeds them, and writes the
 * document, its chunks and its full-text rows in one transaction. index_document drives this path.
 * It first looks up the extraction cache by path, size, modification time and extractor version;
 * on a miss it reads the file and caches the outcome unless the read may not stand. It can then
 * remove the stored document, embeds outside the transaction, and finishes with write_document.
 * Helpers also catch plain-text files whose UTF-16 byte-order mark was read as UTF-8, so neither
 * the cache nor the document query keeps them.
 */
#include "indexing/document_indexing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/document_removal.h"
#include "core/path_text.h"
#include "core/rfc3339.h"
#include "core/unicode_text.h"

namespace qz {

// words holds views into collapsed, so collapsed must outlive this function. The passages copy
// their text out of it.
std::vector<Passage> split_passages(std::string_view collapsed) {
    std::vector<std::string_view> words;
    // A run without white space longer than a passage may hold (a line of
    // data, a dump of bytes) is cut into pieces at character boundaries,
    // each a word of its own.
    const auto add_word = [&](std::string_view word) {
        while (word.size() > kMaxPassageBytes) {
            std::size_t cut = kMaxPassageBytes;
            while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
            if (cut == 0) cut = kMaxPassageBytes;
            words.push_back(word.substr(0, cut));
            word.remove_prefix(cut);
        }
        words.push_back(word);
    };
    constexpr std::size_t kNoWord = std::string_view::npos;
    std::size_t word_start = kNoWord;
    // The callback gets each character's start offset and whether it is white space. A word starts
    // at the first non-space character after a space and ends at the next space.
    for_each_char(collapsed, [&](std::size_t begin, std::size_t, bool space) {
        if (space && word_start != kNoWord) {
            add_word(collapsed.substr(word_start, begin - word_start));
            word_start = kNoWord;
        } else if (!space && word_start == kNoWord) {
            word_start = begin;
        }
    });
    if (word_start != kNoWord) add_word(collapsed.substr(word_start));

    // Windows of up to 700 words and kMaxPassageBytes bytes (at least one
    // word); the next starts a seventh of the words before the end of this
    // one (100 of 700), until one reaches the last word.
    std::vector<Passage> passages;
    for (std::size_t offset = 0; offset < words.size();) {
        std::size_t end = offset, bytes = 0;
        // The word count caps the window, and so does the byte total including the joining spaces.
        // The first word is always taken, and add_word has already kept it within the byte cap.
        for (; end < words.size() && end - offset < kPassageWords; ++end) {
            const std::size_t more = words[end].size() + (end > offset ? 1 : 0);
            if (end > offset && bytes + more > kMaxPassageBytes) break;
            bytes += more;
        }
        Passage passage;
        passage.text.reserve(bytes);
        for (std::size_t i = offset; i < end; ++i) {
            if (i > offset) passage.text += ' ';
            passage.text += words[i];
        }
        passage.words = end - offset;
        passages.push_back(std::move(passage));
        if (end == words.size()) break;
        const std::size_t taken = end - offset;
        // The next window starts taken minus floor(taken × (kPassageWords − kPassageStride) /
        // kPassageWords) words later. The overlap therefore scales with a window that the byte cap
        // cut short. The advance is at least one word, so the loop always moves on.
        offset += std::max<std::size_t>(1, taken - taken * (kPassageWords - kPassageStride) / kPassageWords);
    }
    return passages;
}

std::vector<std::string> passage_texts(const std::vector<Passage>& passages) {
    std::vector<std::string> texts;
    texts.reserve(passages.size());
    // Only the embedding input gets the prefix and the normalisation. passage.text, which is what
    // gets stored, is left as it was.
    for (const auto& passage : passages) texts.push_back("passage: " + normalize_text(passage.text));
    return texts;
}

// Each float's bits are written least significant byte first whatever the host order, at 4 bytes
// per float. Example: 384 floats become 1536 bytes.
std::vector<std::uint8_t> encode_embedding(const std::vector<float>& vector) {
    std::vector<std::uint8_t> blob;
    blob.reserve(vector.size() * 4);
    for (float v : vector) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return blob;
}

// The cases map as follows. A failed PDF that was not refused gives requires_ocr with source
// ocr_unavailable. Any other failure gives skipped with source native. Successful text that is
// empty after collapsing gives requires_ocr with ocr_empty for a PDF, and skipped with empty_text
// otherwise.
ExtractionOutcome outcome_from_extraction(const ExtractionResult& extracted, std::string_view extension) {
    const bool pdf = extension == "pdf";
    ExtractionOutcome outcome;
    if (!extracted.ok()) {
        // A file too large or too slow to read is no matter for OCR either,
        // nor one its reader could not read.
        const bool refused = extracted.failure_kind() == ExtractionFailure::TooLarge ||
                             extracted.failure_kind() == ExtractionFailure::TooSlow ||
                             extracted.failure_kind() == ExtractionFailure::ReaderFailed;
        const bool for_ocr = pdf && !refused;
        outcome.status = for_ocr ? "requires_ocr" : "skipped";
        outcome.error = extracted.error();
        outcome.extraction_source = for_ocr ? "ocr_unavailable" : "native";
        return outcome;
    }
    const ExtractedText& value = extracted.value();
    outcome.extraction_source = value.extraction_source;
    outcome.ocr_pages = static_cast<std::int64_t>(value.ocr_pages);
    outcome.native_pages = static_cast<std::int64_t>(value.native_pages);
    std::string collapsed = collapse_whitespace(value.text);
    if (!collapsed.empty()) {
        outcome.status = "indexed";
        outcome.text = std::move(collapsed);
    } else {
        outcome.status = pdf ? "requires_ocr" : "skipped";
        outcome.error = pdf ? "ocr_empty" : "empty_text";
    }
    return outcome;
}

// The test is whether the file's stamp falls within the kFileClockLag seconds before the read
// began. A file written that close to the read may change again without its stamp moving, so an
// outcome keyed on that stamp may not stand.
bool is_racily_clean(const FileStamp& file, std::chrono::sys_time<std::chrono::nanoseconds> read_began) {
    return file.modified_unix >= unix_seconds(read_began - kFileClockLag) &&
           file.modified_unix <= unix_seconds(read_began);
}

// Io and Interrupted failures are never treated as lasting, and neither is a racily clean file, so
// the next job reads the file again. A read without file facts is treated as lasting unless it
// failed in one of those two ways.
bool outcome_stands_until_the_file_changes(const DocumentRead& read) {
    if (!read.result.ok() && (read.result.failure_kind() == ExtractionFailure::Io ||
                              read.result.failure_kind() == ExtractionFailure::Interrupted)) {
        return false;
    }
    return !(read.file && is_racily_clean(*read.file, read.began));
}

namespace {

// FF FE or FE FF read as UTF-8: each byte is ill-formed on its own.
constexpr std::string_view kUtf16MarkReadAsUtf8 = "\xEF\xBF\xBD\xEF\xBF\xBD";

bool is_text_reader_extension(std::string_view extension) {
    return extension == "txt" || extension == "md" || extension == "csv";
}

}  // namespace

// begins_with_utf16_mark reads the file itself. It comes last so that the short-circuit runs it
// only when the cheaper checks have already matched.
bool read_before_utf16_marks(const ExtractionOutcome& outcome, std::string_view extension,
                             const std::filesystem::path& file) {
    return is_text_reader_extension(extension) && outcome.status == "indexed" &&
           outcome.text.starts_with(kUtf16MarkReadAsUtf8) && begins_with_utf16_mark(file);
}

}  // namespace qz

namespace qz {
namespace {

namespace fs = std::filesystem;

// A hit requires all four values to match. A changed size or stamp, or a new extractor version,
// therefore misses and forces a fresh read.
constexpr std::string_view kCacheLookupSql =
    "SELECT status, error, text, extraction_source, ocr_pages, native_pages FROM extraction_cache "
    "WHERE absolute_path = ? AND size_bytes = ? AND modified_unix = ? AND extractor_version = ?";

// The upsert is keyed on absolute_path, so each path keeps one cache row that every store
// replaces.
constexpr std::string_view kCacheStoreSql =
    "INSERT INTO extraction_cache (absolute_path, size_bytes, modified_unix, extractor_version, status, error, "
    "extraction_source, ocr_pages, native_pages, text, text_chars, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(absolute_path) DO UPDATE SET size_bytes = excluded.size_bytes, "
    "modified_unix = excluded.modified_unix, extractor_version = excluded.extractor_version, "
    "status = excluded.status, error = excluded.error, extraction_source = excluded.extraction_source, "
    "ocr_pages = excluded.ocr_pages, native_pages = excluded.native_pages, text = excluded.text, "
    "text_chars = excluded.text_chars, updated_at = excluded.updated_at";

constexpr std::string_view kDocumentInsertSql =
    "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
    "status, error, extraction_source, ocr_pages, native_pages, text_chars, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kChunkInsertSql =
    "INSERT INTO chunks (document_id, chunk_index, content, token_count, embedding, embedding_dim, embedded_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kChunkFtsInsertSql =
    "INSERT INTO chunks_fts (document_id, chunk_id, filename, relative_path, content) VALUES (?, ?, ?, ?, ?)";

// Room a row needs beside the text and the file's path texts: the other
// values of a cache row, or a passage's embedding (1.5 KiB for 384 floats).
constexpr std::int64_t kRowAllowanceBytes = 64 * 1024;

// Runs every step in order and stops at the first failure.
template <class... Steps>
Status all_of(Steps&&... steps) {
    // The fold calls each step only while status is still ok. The steps after the first failure
    // never run, and that failure is returned.
    Status status = ok_status();
    ((status.ok() ? (void)(status = steps()) : (void)0), ...);
    return status;
}

}  // namespace

// No row gives an empty optional. Otherwise the six columns are read in the SELECT's order into
// the outcome's braces. A cached text that shows a misread UTF-16 mark also gives an empty
// optional, so the caller reads the file again.
Result<std::optional<ExtractionOutcome>> cached_extraction(DbConnection& db, const FileFacts& facts) {
    auto statement = Statement::prepare(db, kCacheLookupSql);
    if (!statement.ok()) return std::move(statement).error();
    Statement& s = *statement;
    if (auto bound = all_of([&] { return s.bind_text(1, facts.absolute_path); },
                            [&] { return s.bind_int64(2, facts.size_bytes); },
                            [&] { return s.bind_int64(3, facts.modified_unix); },
                            [&] { return s.bind_text(4, kExtractorVersion); });
        !bound.ok()) {
        return std::move(bound).error();
    }
    auto row = s.step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return std::optional<ExtractionOutcome>();
    auto status = s.column_text(0);
    if (!status.ok()) return std::move(status).error();
    auto error = s.column_optional_text(1);
    if (!error.ok()) return std::move(error).error();
    auto text = s.column_text(2);
    if (!text.ok()) return std::move(text).error();
    auto source = s.column_text(3);
    if (!source.ok()) return std::move(source).error();
    auto ocr_pages = s.column_int64(4);
    if (!ocr_pages.ok()) return std::move(ocr_pages).error();
    auto native_pages = s.column_int64(5);
    if (!native_pages.ok()) return std::move(native_pages).error();
    ExtractionOutcome outcome{std::move(*status), std::move(*error), std::move(*text), std::move(*source),
                              *ocr_pages, *native_pages};
    if (read_before_utf16_marks(outcome, facts.extension, path_from_stored_text(facts.absolute_path))) {
        return std::optional<ExtractionOutcome>();
    }
    return std::optional<ExtractionOutcome>(std::move(outcome));
}

// The query only finds candidates, and each path is confirmed by reading the file's first bytes.
// substr counts characters here, so the first two characters are compared with two U+FFFD.
Result<std::vector<std::string>> documents_read_before_utf16_marks(DbConnection& db) {
    // A document's first passage begins with its text (the text is trimmed,
    // and the two U+FFFD are no white space), and is far smaller than the
    // whole text in its cache row.
    auto statement = Statement::prepare(
        db, "SELECT d.absolute_path FROM documents d JOIN chunks c ON c.document_id = d.id "
            "WHERE d.status = 'indexed' AND d.extension IN ('txt', 'md', 'csv') AND c.chunk_index = 0 "
            "AND substr(c.content, 1, 2) = char(65533, 65533)");
    if (!statement.ok()) return std::move(statement).error();
    std::vector<std::string> paths;
    for (;;) {
        auto row = statement->step();
        if (!row.ok()) return std::move(row).error();
        if (!*row) break;
        auto path = statement->column_text(0);
        if (!path.ok()) return std::move(path).error();
        if (begins_with_utf16_mark(path_from_stored_text(*path))) paths.push_back(std::move(*path));
    }
    return paths;
}

namespace {

// text_chars is bound to the text's size in bytes. The twelve binds must all succeed before run()
// executes the statement.
Status store_cache(DbConnection& db, const FileFacts& facts, const ExtractionOutcome& outcome) {
    auto statement = Statement::prepare(db, kCacheStoreSql);
    if (!statement.ok()) return std::move(statement).error();
    Statement& s = *statement;
    return all_of([&] { return s.bind_text(1, facts.absolute_path); },
                  [&] { return s.bind_int64(2, facts.size_bytes); },
                  [&] { return s.bind_int64(3, facts.modified_unix); },
                  [&] { return s.bind_text(4, kExtractorVersion); },
                  [&] { return s.bind_text(5, outcome.status); },
                  [&] { return s.bind_optional_text(6, outcome.error); },
                  [&] { return s.bind_text(7, outcome.extraction_source); },
                  [&] { return s.bind_int64(8, outcome.ocr_pages); },
                  [&] { return s.bind_int64(9, outcome.native_pages); },
                  [&] { return s.bind_text(10, outcome.text); },
                  [&] { return s.bind_int64(11, static_cast<std::int64_t>(outcome.text.size())); },
                  [&] { return s.bind_text(12, now_rfc3339()); },
                  [&] { return s.run(); });
}

// All vectors of a document, computed before its transaction so that the
// database's write lock is held only for the INSERTs. The model is held for
// one batch at a time: a search waits for a batch, not for the document.
Result<std::vector<std::vector<float>>> embed_passages(const std::vector<Passage>& passages,
                                                       PoisonMutex<EmbeddingModelSlot>& slot,
                                                       const EmbeddingModelSource& source) {
    // The vectors are scaled to unit length before storing. A model that returns a different count
    // than there are passages makes the whole document fail.
    auto embedded = embed_texts_in_turns(slot, source, passage_texts(passages), kEmbeddingBatchSize);
    if (!embedded.ok()) return std::move(embedded).error();
    std::vector<std::vector<float>> vectors = std::move(*embedded);
    for (auto& vector : vectors) l2_normalize(vector);
    if (vectors.size() != passages.size()) return embedding_unavailable("embedding_count_mismatch");
    return vectors;
}

// The new row's id is returned so that the chunk rows can refer to it.
Result<std::int64_t> insert_document(DbConnection& db, const FileFacts& facts, const ExtractionOutcome& outcome) {
    auto statement = Statement::prepare(db, kDocumentInsertSql);
    if (!statement.ok()) return std::move(statement).error();
    Statement& s = *statement;
    auto done = all_of([&] { return s.bind_text(1, facts.absolute_path); },
                       [&] { return s.bind_text(2, facts.relative_path); },
                       [&] { return s.bind_text(3, facts.filename); },
                       [&] { return s.bind_text(4, facts.extension); },
                       [&] { return s.bind_int64(5, facts.size_bytes); },
                       [&] { return s.bind_int64(6, facts.modified_unix); },
                       [&] { return s.bind_text(7, outcome.status); },
                       [&] { return s.bind_optional_text(8, outcome.error); },
                       [&] { return s.bind_text(9, outcome.extraction_source); },
                       [&] { return s.bind_int64(10, outcome.ocr_pages); },
                       [&] { return s.bind_int64(11, outcome.native_pages); },
                       [&] { return s.bind_int64(12, static_cast<std::int64_t>(outcome.text.size())); },
                       [&] { return s.bind_text(13, now_rfc3339()); },
                       [&] { return s.run(); });
    if (!done.ok()) return std::move(done).error();
    return s.last_insert_rowid();
}

// Each statement is prepared once and reset for every passage. vectors must have one entry per
// passage, which embed_passages ensures. token_count receives the passage's word count.
Status insert_passages(DbConnection& db, std::int64_t document_id, const FileFacts& facts,
                       const std::vector<Passage>& passages, const std::vector<std::vector<float>>& vectors) {
    auto chunk = Statement::prepare(db, kChunkInsertSql);
    if (!chunk.ok()) return std::move(chunk).error();
    auto fts = Statement::prepare(db, kChunkFtsInsertSql);
    if (!fts.ok()) return std::move(fts).error();
    Statement& c = *chunk;
    Statement& f = *fts;
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const auto blob = encode_embedding(vectors[i]);
        auto written = all_of([&] { return c.reset(); },
                              [&] { return c.bind_int64(1, document_id); },
                              [&] { return c.bind_int64(2, static_cast<std::int64_t>(i)); },
                              [&] { return c.bind_text(3, passages[i].text); },
                              [&] { return c.bind_int64(4, static_cast<std::int64_t>(passages[i].words)); },
                              [&] { return c.bind_blob(5, blob.data(), blob.size()); },
                              [&] { return c.bind_int64(6, static_cast<std::int64_t>(vectors[i].size())); },
                              [&] { return c.bind_text(7, now_rfc3339()); },
                              [&] { return c.run(); });
        if (!written.ok()) return written;
        // The chunk's row id links the full-text row to it, so it must be read before the next
        // passage reuses the statement.
        const std::int64_t chunk_id = c.last_insert_rowid();
        written = all_of([&] { return f.reset(); },
                         [&] { return f.bind_int64(1, document_id); },
                         [&] { return f.bind_int64(2, chunk_id); },
                         [&] { return f.bind_text(3, facts.filename); },
                         [&] { return f.bind_text(4, facts.relative_path); },
                         [&] { return f.bind_text(5, passages[i].text); },
                         [&] { return f.run(); });
        if (!written.ok()) return written;
    }
    return ok_status();
}

// Any failure after begin rolls back, so a document is never left with only some of its chunks. A
// document with no passages still gets its row.
Status write_document(DbConnection& db, const FileFacts& facts, const ExtractionOutcome& outcome,
                      const std::vector<Passage>& passages, const std::vector<std::vector<float>>& vectors) {
    auto fail = [&](AppError error) {
        rollback_quietly(db);
        return Status(std::move(error));
    };
    if (auto begun = begin_transaction(db); !begun.ok()) return fail(begun.error());
    auto document_id = insert_document(db, facts, outcome);
    if (!document_id.ok()) return fail(std::move(document_id).error());
    if (auto written = insert_passages(db, *document_id, facts, passages, vectors); !written.ok()) {
        return fail(written.error());
    }
    // commit_or_rollback returns a failure only when the commit did not happen.
    if (auto failed = commit_or_rollback(db)) return runtime_error_from_sql(*failed);
    return ok_status();
}

std::string file_name_text(const fs::path& file) {
    const std::string name = file.filename().string();
    // An empty file name, or one whose string form differs from path_text of it, is stored as
    // "document".
    if (name.empty() || path_text(file.filename()) != name) return "document";
    return name;
}

// Every row written from a text holds at most the whole text: the cache row,
// and a passage as chunk or full-text row beside the file's names. SQLite's
// length limit bounds a whole row, so the text must leave room for the rest.
bool fits_in_a_row(const DbConnection& db, const FileFacts& facts, std::string_view text) {
    // Example: paths of 100, 50 and 10 bytes plus the 65536-byte allowance mean the text must stay
    // at least 65696 bytes under the stored-value limit.
    const auto beside = static_cast<std::int64_t>(facts.absolute_path.size() + facts.relative_path.size() +
                                                  facts.filename.size()) + kRowAllowanceBytes;
    return static_cast<std::int64_t>(text.size()) <= max_stored_value_bytes(db) - beside;
}

}  // namespace

// The modification time is read before the size. The error from either stops the function before
// any facts are returned.
Result<FileFacts> read_file_facts(const fs::path& folder, const fs::path& file) {
    FileFacts facts;
    facts.extension = supported_extension(file).value_or("");
    facts.relative_path = display_path(folder, file);
    facts.filename = file_name_text(file);

    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return runtime_error_from_io(ec);
    // The scan lists regular files only, but a path may have become a folder
    // (or a pipe) before its turn; the standard library knows no size for
    // those, and Windows gives a folder 0.
    std::uintmax_t size = 0;
    // A path that is not a regular file keeps size 0. Otherwise an error from either the type
    // check or the size sets ec.
    if (fs::is_regular_file(file, ec)) size = fs::file_size(file, ec);
    if (ec) return runtime_error_from_io(ec);
    facts.size_bytes = static_cast<std::int64_t>(size);
    facts.modified_unix = unix_seconds(written);
    facts.absolute_path = stored_path_text(file);
    return facts;
}

Result<IndexedDocument> index_document(DbConnection& db, const fs::path& folder, const fs::path& file,
                                       PoisonMutex<EmbeddingModelSlot>& slot, const EmbeddingModelSource& source) {
    // This overload gathers the facts and then hands off to the full overload.
    auto facts = read_file_facts(folder, file);
    if (!facts.ok()) return std::move(facts).error();
    return index_document(db, *facts, file, slot, source);
}

Result<IndexedDocument> index_document(DbConnection& db, const FileFacts& known, const fs::path& file,
                                       PoisonMutex<EmbeddingModelSlot>& slot, const EmbeddingModelSource& source,
                                       const TextReader& reader, bool replaces_stored) {
    auto cached = cached_extraction(db, known);
    if (!cached.ok()) return std::move(cached).error();
    FileFacts facts = known;
    ExtractionOutcome outcome;
    // A cached outcome skips the read entirely, and the facts stay as the caller gave them.
    if (*cached) {
        outcome = std::move(**cached);
    } else {
        const DocumentRead read = reader ? reader(facts, file) : read_document(file, facts.extension);
        // An interrupted read writes nothing at all: no cache row, no deletion, no document.
        if (!read.result.ok() && read.result.failure_kind() == ExtractionFailure::Interrupted) {
            IndexedDocument left;
            left.left_as_it_was = true;
            return left;
        }
        // The rows describe the file that was read, should it have changed
        // since its facts were taken.
        if (read.file) {
            facts.size_bytes = read.file->size_bytes;
            facts.modified_unix = read.file->modified_unix;
        }
        outcome = outcome_from_extraction(read.result, facts.extension);
        // Storing it would fail, and with it every later job at this file.
        // Recorded like a file without text, and cached, so that the file is
        // not read again until it changes.
        if (!fits_in_a_row(db, facts, outcome.text)) {
            outcome.status = "skipped";
            outcome.error = std::string(kTextTooLargeToStore);
            outcome.text = std::string();
        }
        // The outcome is cached only when it will stand until the file changes. Otherwise the next
        // job reads the file again.
        if (outcome_stands_until_the_file_changes(read)) {
            if (auto stored = store_cache(db, facts, outcome); !stored.ok()) return std::move(stored).error();
        }
    }

    // With replaces_stored, the document already stored at this path is deleted before the new
    // rows are written.
    if (replaces_stored) {
        if (auto deleted = delete_document_by_path(db, facts.absolute_path); !deleted.ok()) {
            return std::move(deleted).error();
        }
    }

    std::vector<Passage> passages;
    // Only an indexed outcome is split. Skipped and requires_ocr outcomes still get a document
    // row, without chunks or vectors.
    if (outcome.status == "indexed") passages = split_passages(outcome.text);
    std::vector<std::vector<float>> vectors;
    if (!passages.empty()) {
        auto embedded = embed_passages(passages, slot, source);
        if (!embedded.ok()) return std::move(embedded).error();
        vectors = std::move(*embedded);
    }

    if (auto done = write_document(db, facts, outcome, passages, vectors); !done.ok()) {
        return std::move(done).error();
    }
    // The counts reported are those of the passages written, together with the outcome's OCR page
    // count.
    return IndexedDocument{outcome.status, passages.size(), passages.size(), outcome.ocr_pages};
}

}  // namespace qz
