// Indexing one file: its text (from the extraction cache or by extraction),
// the document's status, the passages, their embeddings, and the rows that
// store them. Also the embedding storage form that the search decodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/poison_mutex.h"
#include "core/result.h"
#include "embedding/embedding_model.h"
#include "indexing/text_extraction.h"

namespace qz {

// Belongs to the extraction cache key: rows written under another text never match.
inline constexpr std::string_view kExtractorVersion = "text-extraction-v4-native-ocr-errors";

inline constexpr std::size_t kPassageWords = 700;
inline constexpr std::size_t kPassageStride = 600;
// A passage holds at most this many bytes, whatever its words: ordinary text
// comes nowhere near (700 words of 374 bytes each), while a text without
// blanks would otherwise be one passage of any size.
inline constexpr std::size_t kMaxPassageBytes = 256 * 1024;
inline constexpr std::size_t kEmbeddingBatchSize = 8;

// What is known of a file's text: one extraction_cache row, and the base of
// the documents row.
struct ExtractionOutcome {
    std::string status;                // "indexed", "requires_ocr" or "skipped"
    std::optional<std::string> error;  // "empty_text", "ocr_empty" or an extraction error text
    std::string text;                  // collapsed text when "indexed", else empty
    std::string extraction_source;     // "native", "ocr" or "ocr_unavailable"
    std::int64_t ocr_pages = 0;
    std::int64_t native_pages = 0;

    bool operator==(const ExtractionOutcome&) const = default;
};

struct IndexedDocument {
    std::string status;
    std::uint64_t chunk_count = 0;
    std::uint64_t embedded_count = 0;  // always equal to chunk_count
    std::int64_t ocr_pages = 0;
    // The reading was ended from outside (ExtractionFailure::Interrupted):
    // nothing was written, and the rest says nothing.
    bool left_as_it_was = false;
};

struct Passage {
    std::string text;          // at most 700 words joined by single blanks
    std::uint64_t words = 0;   // stored as token_count
};

// Windows of 700 words every 600 words over a collapsed text, in text order;
// the last window reaches the last word. No words: no passages. A window also
// ends before it would pass kMaxPassageBytes, and the next then starts a
// seventh of its words before its end; a word longer than that is cut into
// pieces at character boundaries, each counted as a word.
std::vector<Passage> split_passages(std::string_view collapsed);

// "passage: " + normalize_text of each passage, in order.
std::vector<std::string> passage_texts(const std::vector<Passage>& passages);

// Little-endian IEEE 754 single-precision floats, no header.
std::vector<std::uint8_t> encode_embedding(const std::vector<float>& vector);

// The status rules: how an extraction result and the extension become the
// document's status, error, text and source.
ExtractionOutcome outcome_from_extraction(const ExtractionResult& extracted, std::string_view extension);

// The file clock may lag the system clock by a tick of the kernel's coarse
// clock, from which it takes its times.
inline constexpr std::chrono::milliseconds kFileClockLag{20};

// Whether a file read from `read_began` on may still change without its
// stored size or modification time changing: when its modification time (in
// the whole seconds stored) is the second in which the reading began, an
// edit later in that second keeps both.
bool is_racily_clean(const FileStamp& file, std::chrono::sys_time<std::chrono::nanoseconds> read_began);

// The extraction cache's policy: whether what a reading gave stands for the
// file until its size or modification time changes. Not when the system
// failed to open or read it (a passing state), nor when the reading was
// racily clean; such a file is read again by the next job or sync.
bool outcome_stands_until_the_file_changes(const DocumentRead& read);

// Whether a stored outcome of the text file at `file` is what the text
// reader gave before it decoded UTF-16 behind a byte-order mark: the bytes of
// the mark read as UTF-8 are two U+FFFD at the start of the text, where a
// reading now begins with U+FEFF. Only when the file begins with such a mark
// (two bytes are read then), so a text that merely begins with two invalid
// bytes stands. Such an outcome is read again, as a file that changed.
bool read_before_utf16_marks(const ExtractionOutcome& outcome, std::string_view extension,
                             const std::filesystem::path& file);

// The absolute paths of the stored documents that read_before_utf16_marks
// holds for: they are read again even though their size and time are
// unchanged. Runtime when the lookup fails.
Result<std::vector<std::string>> documents_read_before_utf16_marks(DbConnection& db);

// The error text of a file whose text is larger than a row of the database
// can hold; such a file is recorded like one without text.
inline constexpr std::string_view kTextTooLargeToStore = "text is larger than the database can store";

// The facts about a file that key the extraction cache and fill its documents row.
struct FileFacts {
    std::string extension;
    std::string relative_path;
    std::string filename;
    std::string absolute_path;
    std::int64_t size_bytes = 0;
    std::int64_t modified_unix = 0;

    bool operator==(const FileFacts&) const = default;
};

// Reads the file's metadata, following links. Whatever exists at the path has
// some: a folder, a pipe or a device counts with size 0 (its extraction then
// fails). Runtime with the I/O error's text when it cannot be read, as when
// the path is gone.
Result<FileFacts> read_file_facts(const std::filesystem::path& folder, const std::filesystem::path& file);

// The extraction cache's row for the file as its facts describe it, or
// nothing when the file must be read. The one test of whether a file's text
// is known already: indexing and whoever reads files ahead for it ask here.
// Runtime when the lookup fails.
Result<std::optional<ExtractionOutcome>> cached_extraction(DbConnection& db, const FileFacts& facts);

// How indexing reads a file the cache does not hold: its facts and path give
// what read_document gives for them.
using TextReader = std::function<DocumentRead(const FileFacts& facts, const std::filesystem::path& file)>;

// Indexes one file into the tables; does not remove earlier rows of the same
// path (the caller does). The cache row is written on its own (when the
// cache's policy keeps the reading), the document with its passages in one
// transaction; both hold the size and time of the file as it was read.
// Errors: Runtime for metadata and database failures, EmbeddingUnavailable
// for model failures. A failed extraction is not an error: it becomes the
// document's status, and so does a text too large to store.
Result<IndexedDocument> index_document(DbConnection& db, const std::filesystem::path& folder,
                                       const std::filesystem::path& file,
                                       PoisonMutex<EmbeddingModelSlot>& slot, const EmbeddingModelSource& source);

// The same for a file whose facts were read already; on a cache miss the text
// comes from `reader` (by default read_document on this thread). With
// `replaces_stored` the file's stored rows are removed first, once its text
// is known: a reading ended from outside writes and removes nothing.
Result<IndexedDocument> index_document(DbConnection& db, const FileFacts& facts, const std::filesystem::path& file,
                                       PoisonMutex<EmbeddingModelSlot>& slot, const EmbeddingModelSource& source,
                                       const TextReader& reader = {}, bool replaces_stored = false);

}  // namespace qz
