/*
 * Fills a new database with a reproducible synthetic library. One Generator, a std::mt19937 seeded
 * from the shape, makes every choice in a fixed order: passage counts first, then each document's
 * name and folder, then each passage's length, words and unit-length embedding.
 * write_search_library stores the results as documents, chunks and chunks_fts rows inside one
 * transaction. long_mixed_query needs no randomness.
 */
#include "support/search_library.h"

#include <bit>
#include <cmath>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/database.h"

namespace qz::test {
namespace {

// Floats per embedding, which make 1,536 bytes; the odd rows below hold 1,535 bytes or 8 bytes
// (two floats).
constexpr std::size_t kDimension = 384;

// Plain words, then accented ones, other scripts and compatibility forms, and
// identifiers; the sets are drawn with different weights.
constexpr std::string_view kPlainWords[] = {
    "contratto", "fattura",  "pagamento", "locazione", "scadenza", "cliente", "fornitore", "ordine",  "consegna",
    "report",    "budget",   "progetto",  "riunione",  "verbale",  "offerta", "preventivo", "garanzia", "servizio",
    "invoice",   "payment",  "contract",  "delivery",  "meeting",  "minutes", "quarter",   "revenue",  "summary",
    "analisi",   "rischio",  "bilancio",  "marzo",     "aprile",   "2023",    "2024",      "2025",     "q3",
    "e",         "il",       "di",        "la",        "the",      "of",      "and",       "a",        "l",
    "Contratto", "FATTURA",  "Report",    "inv",       "abc",      "zz",      "top",       "caf",      "ok",
};
constexpr std::string_view kAccentedWords[] = {
    "perch\u00e9", "citt\u00e0",  "\u00e8",         "\u00fcber",        "caf\u00e9",  "na\u00efve",
    "Perch\u00e9", "CITT\u00c0",  "\u00c5ngstr\u00f6m", "fa\u00e7ade", "Caff\u00e8", "perche",
};
constexpr std::string_view kOtherScripts[] = {
    "\u039f\u0394\u039f\u03a3",                   // capital sigma at the end of a word
    "\u03bf\u03b4\u03cc\u03c2",                   // with its final form
    "\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",  // a capital sigma at the start
    "\u041c\u043e\u0441\u043a\u0432\u0430",        "\u0434\u0430\u043d\u043d\u044b\u0435",
    "\u6771\u4eac",                               "\u30c7\u30fc\u30bf",
    "\u0130stanbul",                              // dotted capital I: two characters lower-cased
    "\ufb01nale",                                 // ligature
    "x\u00b2",                                    "\u216b",
    "\uff21\uff22\uff23\uff11\uff12\uff13",        // full-width ABC123
    "stra\u00dfe",                                "STRASSE",
    "\u01c5emal",                                 // title-case digraph
    "cafe\u0301",                                 // decomposed accent
};
constexpr std::string_view kIdentifiers[] = {
    "INV-2024-001",      "INV-2024-002", "inv-2023-117",  "abc123",           "ABC123",
    "xabc1234",          "Q3-report.pdf", "report_final.docx", "v1.2.3",     "x1-zz",
    "10.0.0.1",          "a:b:c",        "path/to/file.txt", "C:\\Users\\Me\\file.txt", "caf\u00e9-2024",
    "CAF\u00c9-2024",    "INV 2024",     "--dash--",      ".x1.2.",           "inv-2024",
    "a-2024",            "zz-top",       "Q3-Report-7.pdf", "ABC123x",        "\u039f\u0394\u039f\u03a3-12",
};
// These stand in place of a single space; the last one is a space followed by a no-break space.
constexpr std::string_view kSeparators[] = {"  ", "\n", "\t", ", ", ". ", " - ",
                                            "; ", " (", ") ", "? ", "! ", " \u00a0"};

// Every random choice comes from one instance, so the order of calls fixes the library's content.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Uniform below `n` from the raw engine, whose output the standard fixes
    // (the distributions are left to each library).
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_()) % n; }

    template <std::size_t N>
    std::string_view pick(const std::string_view (&list)[N]) {
        return list[below(N)];
    }

    // Of 100 rolls, 70 give a plain word, 8 an accented one, 8 another script or form, and 14 an
    // identifier.
    std::string_view word() {
        const std::size_t roll = below(100);
        if (roll < 70) return pick(kPlainWords);
        if (roll < 78) return pick(kAccentedWords);
        if (roll < 86) return pick(kOtherScripts);
        return pick(kIdentifiers);
    }

    // Before each word but the first, 85 of 100 rolls put one space and the rest a kSeparators
    // entry.
    std::string passage(int words) {
        std::string text;
        for (int k = 0; k < words; ++k) {
            if (k) text += below(100) < 85 ? std::string_view(" ") : pick(kSeparators);
            text += word();
        }
        return text;
    }

    // Draws floats, scales them to unit length, and writes each float's bits low byte first, so
    // the blob does not depend on the host's byte order.
    std::vector<std::uint8_t> embedding(std::size_t dimension) {
        std::vector<float> v(dimension);
        float norm = 0.0f;
        for (float& x : v) {
            // The top 24 bits divided by 2^23 lie in [0, 2), so x lies in [-1, 1).
            x = static_cast<float>(rng_() >> 8) / 8388608.0f - 1.0f;
            norm += x * x;
        }
        norm = std::sqrt(norm);
        std::vector<std::uint8_t> bytes;
        for (float x : v) {
            // An all-zero vector is kept as it is, which avoids a division by zero.
            const auto bits = std::bit_cast<std::uint32_t>(norm > 0.0f ? x / norm : x);
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
        return bytes;
    }

private:
    std::mt19937 rng_;
};

// Draws 5 to 7 all give the doc- form. The number d keeps the documents' names apart: d = 12 with
// draw 1 gives Q3-Report-12.pdf.
std::string file_name(Generator& gen, int d) {
    const std::string n = std::to_string(d);
    switch (gen.below(8)) {
        case 0: return "INV-2024-" + n + ".pdf";
        case 1: return "Q3-Report-" + n + ".pdf";
        case 2: return "Caff\u00e8 menu " + n + ".docx";
        case 3: return "\u039f\u0394\u039f\u03a3 " + n + ".txt";
        case 4: return "report_final_" + n + ".docx";
        default: return "doc-" + n + ".txt";
    }
}

// Draw 4 leaves the file at the top; draw 3 spreads files over seven subfolders.
std::string folder(Generator& gen, int d) {
    switch (gen.below(5)) {
        case 0: return "archive/2024/";
        case 1: return "Clienti/Citt\u00e0/";
        case 2: return "work\\notes\\";  // components split at the backslash
        case 3: return "x1-zz/" + std::to_string(d % 7) + "/";
        default: return "";
    }
}

// Any failed step throws with its error text, which ends write_search_library there.
void check(const Status& status) {
    if (!status) throw std::runtime_error(status.error().text);
}

Statement prepare(DbConnection& db, std::string_view sql) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) throw std::runtime_error(statement.error().text);
    return std::move(statement).value();
}

}  // namespace

void write_search_library(const std::filesystem::path& path, const SearchLibraryShape& shape) {
    // Rejects shapes such as 150 documents with 100 passages before the database is opened.
    if (shape.documents < 1 || shape.passages < shape.documents)
        throw std::invalid_argument("a library needs at least one passage per document");
    auto opened = open_database(path);
    if (!opened) throw std::runtime_error(opened.error().text);
    DbConnection db = std::move(opened).value();
    Generator gen(shape.seed);

    // Every document gets one passage, the rest go to documents drawn at random.
    std::vector<int> passages(static_cast<std::size_t>(shape.documents), 1);
    // Extra passages go to documents drawn uniformly: with 150 documents and 455 passages, 305
    // draws each add one passage to some document.
    for (int k = shape.documents; k < shape.passages; ++k) ++passages[gen.below(passages.size())];

    check(execute_sql(db, "BEGIN"));
    auto document = prepare(db,
        "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
        "status, created_at) VALUES (?, ?, ?, 'txt', 1, 1, 'indexed', '2026-01-01T00:00:00+00:00')");
    auto chunk = prepare(db,
        "INSERT INTO chunks (document_id, chunk_index, content, token_count, embedding, embedding_dim) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    auto fts = prepare(db,
        "INSERT INTO chunks_fts (document_id, chunk_id, filename, relative_path, content) VALUES (?, ?, ?, ?, ?)");
    int passage_number = 0;
    for (int d = 0; d < shape.documents; ++d) {
        const std::string filename = file_name(gen, d);
        const std::string relative = folder(gen, d) + filename;
        check(document.reset());
        check(document.bind_text(1, "/library/" + relative));
        check(document.bind_text(2, relative));
        check(document.bind_text(3, filename));
        check(document.run());
        // This row id links the document's chunks and full-text rows to it.
        const std::int64_t document_id = document.last_insert_rowid();
        // passage_number runs across documents, so the odd-row cycle continues from one document
        // to the next.
        for (int p = 0; p < passages[static_cast<std::size_t>(d)]; ++p, ++passage_number) {
            // With min 5 and max 700 the span is 696, so words lies from 5 to 700 inclusive.
            const auto span = static_cast<std::size_t>(shape.max_passage_words - shape.min_passage_words + 1);
            const int words = shape.min_passage_words + static_cast<int>(gen.below(span));
            const std::string content = gen.passage(words);
            // The embedding is drawn before the odd-row choice, so odd_rows changes no other row's
            // random values.
            std::vector<std::uint8_t> embedding = gen.embedding(kDimension);
            bool embedded = true;
            if (shape.odd_rows) {
                // Every 37 passages: at remainder 5 there is no embedding, at 11 one byte short of
                // 1,536, and at 17 only 8 bytes.
                switch (passage_number % 37) {
                    case 5: embedded = false; break;
                    case 11: embedding.pop_back(); break;
                    case 17: embedding.resize(8); break;
                    default: break;
                }
            }
            check(chunk.reset());
            check(chunk.bind_int64(1, document_id));
            check(chunk.bind_int64(2, p));
            check(chunk.bind_text(3, content));
            check(chunk.bind_int64(4, words));
            if (embedded) {
                check(chunk.bind_blob(5, embedding.data(), embedding.size()));
                // The byte count over 4, rounded down: 1,536 bytes give 384, 1,535 give 383, and 8
                // give 2.
                check(chunk.bind_int64(6, static_cast<std::int64_t>(embedding.size() / 4)));
            } else {
                check(chunk.bind_null(5));
                check(chunk.bind_int64(6, 0));
            }
            check(chunk.run());
            check(fts.reset());
            check(fts.bind_int64(1, document_id));
            // The full-text row points at the chunk just inserted.
            check(fts.bind_int64(2, chunk.last_insert_rowid()));
            check(fts.bind_text(3, filename));
            check(fts.bind_text(4, relative));
            check(fts.bind_text(5, content));
            check(fts.run());
        }
    }
    check(execute_sql(db, "COMMIT"));
}

// Cycles six term forms by k % 6, each holding its index k, so generated terms never repeat; terms
// at positive multiples of 5 follow a comma.
std::string long_mixed_query(std::size_t count) {
    std::string query;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string n = std::to_string(k);
        if (k) query += k % 5 == 0 ? ", " : " ";
        switch (k % 6) {
            case 0: query += "inv-" + n + "-x"; break;
            case 1: query += "ab" + n + "c"; break;
            case 2: query += "caf\u00e9-" + n; break;
            case 3: query += "w" + n + ".docx"; break;
            case 4: query += "parola" + n; break;
            default: query += "Q" + n + "/r"; break;
        }
        // A few terms that the generated library holds, spread over the query.
        if (k % 997 == 500) query += std::string(" ") + std::string(kIdentifiers[(k / 997) % std::size(kIdentifiers)]);
    }
    // Library identifiers appear only when count exceeds 500: they are added at k = 500, 1497 and
    // onward, taking kIdentifiers in order.
    return query;
}

}  // namespace qz::test
