/*
 * Turns a tokenizer.json description of a Unigram tokenizer into a shared TokenizerModel, and
 * encodes text into ids with it. load_tokenizer streams the JSON through TokenizerReader, which
 * keeps model.vocab out of the JSON tree. It then reads the model, added tokens, normalizers,
 * Metaspace pre-tokenizer, post-processor and pad id, and fails on unsupported component types and
 * malformed entries. encode repairs the UTF-8 and cuts out added tokens both before and after
 * normalising. It then splits words at the Metaspace mark, picks pieces by a Viterbi search over a
 * byte trie, and wraps the ids in the post-processor's template. encode_batch pads each row to the
 * longest.
 */
#include "indexing/tokenizer.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/unicode_text.h"
#include "core/utf8.h"

// The few Oniguruma entry points the Replace normalizer needs. Every handle is
// passed as an opaque pointer, so only the symbols' names have to agree.
extern "C" {
struct QzOnigEncoding;
struct QzOnigSyntax;
struct QzOnigRegex;
// Filled in by onig_new when a pattern fails to compile, then handed to onig_error_code_to_str,
// which uses it to fill in the parameters of the message.
struct QzOnigErrorInfo {
    QzOnigEncoding* enc;
    unsigned char* par;
    unsigned char* par_end;
};
extern QzOnigEncoding OnigEncodingUTF8;
extern QzOnigSyntax* OnigDefaultSyntax;
int onig_initialize(QzOnigEncoding* encodings[], int count);
int onig_new(QzOnigRegex** regex, const unsigned char* pattern, const unsigned char* pattern_end,
             unsigned int options, QzOnigEncoding* encoding, QzOnigSyntax* syntax, QzOnigErrorInfo* info);
void onig_free(QzOnigRegex* regex);
// onig_search returns the offset from str of the first match starting at or after start, or a
// negative code when nothing matches. onig_match returns the length of a match anchored at at, or
// a negative code. Regions are passed as null because only positions are needed.
int onig_search(QzOnigRegex* regex, const unsigned char* str, const unsigned char* end, const unsigned char* start,
                const unsigned char* range, void* region, unsigned int options);
int onig_match(QzOnigRegex* regex, const unsigned char* str, const unsigned char* end, const unsigned char* at,
               void* region, unsigned int options);
int onig_error_code_to_str(unsigned char* buffer, int code, ...);
}

namespace qz {

namespace {

using JsonValue = nlohmann::json;

// Oniguruma's success code; onig_new returns it when the pattern compiles.
constexpr int kOnigNormal = 0;
constexpr std::size_t kOnigMaxErrorMessage = 90;
// Unknown characters score this far below the vocabulary's worst piece, so
// the best path uses them only where no piece fits.
constexpr double kUnknownPenalty = 10.0;

// Every load failure goes through here, so each message starts with the same prefix naming the
// file.
AppError bad_file(const std::string& what) { return embedding_unavailable("invalid tokenizer.json: " + what); }

// For a component type the reader does not handle; for example unsupported("model", "BPE") reads:
// unsupported tokenizer.json model type "BPE".
AppError unsupported(std::string_view component, std::string_view type) {
    return embedding_unavailable("unsupported tokenizer.json " + std::string(component) + " type \"" +
                                 std::string(type) + "\"");
}

// A "word" character as regular expressions' \w defines it.
bool is_word_char(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Letters (Alphabetic) and the Join_Control characters count as word characters.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
    const std::int32_t mask = U_GET_GC_MASK(cp);
    // Marks, decimal digits and connector punctuation complete the set. '_' is connector
    // punctuation, so it counts, while '-' is dash punctuation and does not.
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// ---------------------------------------------------------------- base64

std::optional<std::string> decode_base64(std::string_view text) {
    // Maps each byte of the standard alphabet to its 6-bit value and every other byte to -1. The
    // table is built once, on first use.
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Trailing padding is already gone, and an '=' anywhere else meets -1 in the table. A single
    // leftover character carries only 6 bits, too few for a byte, so no valid encoding ends that
    // way; two or three leftover characters give one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        // Bits are shifted in 6 at a time. Only the low 12 bits are ever read below, so older bits
        // shifting off the top of the 32-bit buffer do no harm.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // A byte goes out whenever 8 bits are pending. For example, three characters bring 6, then
        // 12 (one byte, 4 left), then 10 (one byte, 2 left): two bytes, with the last 2 bits
        // dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// ---------------------------------------------------------------- JSON access

const JsonValue* member(const JsonValue& object, const char* key) {
    // Non-objects and missing keys both give null, so callers can chain lookups through values of
    // any type without checking them first.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A key set to JSON null counts as not given.
bool is_absent(const JsonValue* value) { return value == nullptr || value->is_null(); }

Result<std::string> string_member(const JsonValue& object, const char* key, std::string_view where) {
    const JsonValue* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return bad_file(std::string(where) + " has no text \"" + key + "\"");
    }
    return value->get<std::string>();
}

// A value of any other type, such as the text "true", falls back as though the key were missing.
bool bool_member(const JsonValue& object, const char* key, bool fallback) {
    const JsonValue* value = member(object, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

Result<std::string> type_of(const JsonValue& object, std::string_view component) {
    if (!object.is_object()) return bad_file(std::string(component) + " is not an object");
    return string_member(object, "type", component);
}

// ---------------------------------------------------------------- Precompiled

// SentencePiece's compiled normalisation rules: a double-array trie over the
// UTF-8 bytes of the source strings whose values are offsets of the
// replacement strings (each ended by a NUL) in the pool that follows it.
class CharsMap {
public:
    // The blob is laid out as a 4-byte little-endian count of trie bytes, then the trie as
    // little-endian 32-bit units, then the replacement pool up to the end of the blob.
    static Result<CharsMap> parse(std::string_view blob) {
        CharsMap map;
        if (blob.empty()) return map;  // no rules: nothing changes
        if (blob.size() < 4) return bad_file("precompiled_charsmap is too short");
        std::uint32_t trie_bytes = 0;
        // Bytes are folded in highest index first, so the first byte ends up lowest, which reads
        // the count as little-endian.
        for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
        const std::size_t units = trie_bytes / 4;
        // Comparing whole units with the space after the header keeps every unit read below inside
        // the blob. A trie size that is not a multiple of 4 simply loses its remainder.
        if (units > (blob.size() - 4) / 4) return bad_file("precompiled_charsmap trie is larger than the charsmap");
        map.units_.resize(units);
        for (std::size_t u = 0; u < units; ++u) {
            std::uint32_t value = 0;
            for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(blob[4 + u * 4 + i]);
            map.units_[u] = value;
        }
        map.pool_.assign(blob.substr(4 + units * 4));
        // repair_utf8 yields a value only when its input needed repair, so any result means the
        // pool is not valid UTF-8.
        if (repair_utf8(map.pool_)) return bad_file("precompiled_charsmap replacements are not UTF-8");
        return map;
    }

    // The replacement of the shortest rule matching a prefix of chunk. The
    // shortest, not the longest, is what the reference tokenizer does, and
    // token ids must agree with it.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        // An empty trie (no rules) never matches, so every character passes through unchanged.
        if (units_.empty()) return std::nullopt;
        // This is a double-array walk. XORing the current node with the next byte gives the
        // child's slot, and the unit in that slot must carry the same byte as its label.
        std::size_t node = offset(units_[0]);
        for (const char ch : chunk) {
            const auto c = static_cast<unsigned char>(ch);
            // A NUL byte ends the walk, as it would end a C string.
            if (c == 0) break;
            node ^= c;
            if (node >= units_.size()) return std::nullopt;
            const std::uint32_t unit = units_[node];
            // label keeps bit 31 as well as the low byte, so a unit with bit 31 set never equals a
            // byte and is never taken for a child.
            if (label(unit) != c) return std::nullopt;
            node ^= offset(unit);
            // The first leaf reached is returned at once, which is what makes this the shortest
            // match.
            if (has_leaf(unit)) {
                if (node >= units_.size()) return std::nullopt;
                // The value unit holds the replacement's pool offset in its low 31 bits. The
                // replacement runs to the next NUL, or to the pool's end if no NUL follows.
                const std::size_t start = units_[node] & 0x7FFFFFFFu;
                if (start >= pool_.size()) return std::nullopt;
                const std::size_t end = pool_.find('\0', start);
                return std::string_view(pool_).substr(start, end == std::string::npos ? end : end - start);
            }
        }
        return std::nullopt;
    }

private:
    // The offset sits in bits 10 and up, and bit 9 scales it by 256. For example, unit >> 10 == 3
    // gives 3 << 8 = 768 with bit 9 set, and 3 without it.
    static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
    static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
    // Bit 8 marks a node where some source string ends; its value is found at the node reached
    // after that node's offset is applied.
    static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) != 0; }

    std::vector<std::uint32_t> units_;
    std::string pool_;
};

// Deleter that lets the per-thread break iterator be closed with ubrk_close when its thread ends.
struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Calls visit(start, end) for each extended grapheme cluster of valid UTF-8.
template <class Visit>
void for_each_grapheme(std::string_view text, Visit&& visit) {
    // CR followed by LF is the only pair of ASCII characters that forms a single cluster, which is
    // why it alone disqualifies ASCII text.
    bool simple = true;  // ASCII without CR LF: every byte is a cluster
    for (std::size_t i = 0; i < text.size() && simple; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        simple = c < 0x80 && !(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    }
    // One character break iterator per thread, opened lazily on the first text that is not simple
    // and reused afterwards. A failed open leaves it empty: this call falls back to one cluster
    // per code point, and the next call tries again.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator;
    if (!simple && !iterator) {
        UErrorCode status = U_ZERO_ERROR;
        // An empty locale selects the root rules.
        iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) iterator.reset();
    }
    if (!simple && iterator) {
        UErrorCode status = U_ZERO_ERROR;
        UText utext = UTEXT_INITIALIZER;
        // The UText reads the UTF-8 in place rather than copying it. It is closed on both the
        // success path and the failure path.
        utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
        ubrk_setUText(iterator.get(), &utext, &status);
        if (U_SUCCESS(status)) {
            std::int32_t start = ubrk_first(iterator.get());
            // Each pair of neighbouring boundaries is one cluster. ubrk_first gives 0, and
            // UBRK_DONE follows the last boundary.
            for (std::int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE;
                 start = end, end = ubrk_next(iterator.get())) {
                visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
            }
            utext_close(&utext);
            return;
        }
        utext_close(&utext);
    }
    // ICU unavailable, or plain ASCII: one cluster per character.
    for (std::size_t i = 0; i < text.size();) {
        // Here each code point is its own cluster, so a combining mark is visited apart from its
        // base.
        const std::size_t next = i + next_utf8(text, i).length;
        visit(i, next);
        i = next;
    }
}

std::string apply_charsmap(const CharsMap& map, std::string_view text) {
    std::string out;
    // Replacements can be longer than their sources, so an eighth extra is reserved up front.
    out.reserve(text.size() + text.size() / 8);
    for_each_grapheme(text, [&](std::size_t start, std::size_t end) {
        const std::string_view grapheme = text.substr(start, end - start);
        // A cluster shorter than 6 bytes is tried whole first. Because transform matches prefixes,
        // a rule matching only the start of the cluster still replaces the whole cluster.
        if (grapheme.size() < 6) {
            if (const auto replacement = map.transform(grapheme)) {
                out += *replacement;
                return;
            }
        }
        // Otherwise, and for clusters of 6 bytes or more, each code point is looked up alone and
        // kept as it is when no rule applies.
        for (std::size_t i = 0; i < grapheme.size();) {
            const std::size_t length = next_utf8(grapheme, i).length;
            const std::string_view character = grapheme.substr(i, length);
            if (const auto replacement = map.transform(character)) {
                out += *replacement;
            } else {
                out += character;
            }
            i += length;
        }
    });
    return out;
}

// ---------------------------------------------------------------- Replace

class CompiledRegex {
public:
    // Compiles pattern as UTF-8 with Oniguruma's default syntax and no options. A bad pattern
    // therefore fails while the file loads, not during encoding.
    static Result<std::shared_ptr<CompiledRegex>> compile(const std::string& pattern) {
        static std::once_flag once;
        // onig_initialize runs once per process, even when several threads load tokenizers at
        // once.
        std::call_once(once, [] {
            QzOnigEncoding* encodings[] = {&OnigEncodingUTF8};
            onig_initialize(encodings, 1);
        });
        // Held by shared_ptr so that normalizer steps can be copied and moved while reading, while
        // the handle is still freed only once.
        auto compiled = std::make_shared<CompiledRegex>();
        QzOnigErrorInfo info{};
        const auto* begin = reinterpret_cast<const unsigned char*>(pattern.data());
        const int code = onig_new(&compiled->regex_, begin, begin + pattern.size(), 0, &OnigEncodingUTF8,
                                  OnigDefaultSyntax, &info);
        if (code != kOnigNormal) {
            // onig_new's output is cleared on failure so that the destructor frees nothing.
            compiled->regex_ = nullptr;
            // The buffer holds the longest message plus one byte, all zeroed, so the text read
            // from it ends in a NUL.
            unsigned char message[kOnigMaxErrorMessage + 1] = {};
            onig_error_code_to_str(message, code, &info);
            return bad_file("Replace pattern \"" + pattern + "\" is not a valid regular expression: " +
                            reinterpret_cast<const char*>(message));
        }
        return compiled;
    }

    CompiledRegex() = default;
    // A copy would free the same handle a second time, so copying is forbidden.
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;
    ~CompiledRegex() {
        if (regex_ != nullptr) onig_free(regex_);
    }

    // Every non-overlapping match, left to right, replaced by content; an
    // empty match right after a match is skipped, like Oniguruma's iterators.
    std::string replace_all(std::string_view text, std::string_view content) const {
        const auto* str = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = str + text.size();
        std::string out;
        std::size_t copied = 0;  // text before this is in out
        // The search resumes here. It can pass text.size() by one, which ends the loop after an
        // empty match at the very end.
        std::size_t from = 0;
        std::optional<std::size_t> last_end;
        // For example, pattern " *" with content "_" on "a b": the empty match at 0 is replaced,
        // then " " at 1. The empty match at 2 is skipped because it follows that match, and the
        // empty match at 3 is replaced, giving "_a_b_".
        while (from <= text.size()) {
            // The search runs over the whole string with only its start moved, so anchors and
            // look-behind still see the text before from.
            const int found = onig_search(regex_, str, end, str + from, end, nullptr, 0);
            if (found < 0) break;
            const auto start = static_cast<std::size_t>(found);
            // onig_search gives only the start, so the same regex is matched again there to learn
            // the length.
            const int length = onig_match(regex_, str, end, str + start, nullptr, 0);
            if (length < 0) break;
            const std::size_t stop = start + static_cast<std::size_t>(length);
            if (stop == start && last_end == start) {
                if (start >= text.size()) break;
                // Steps over a whole UTF-8 character, so the next search never starts inside one.
                from = start + next_utf8(text, start).length;
                continue;
            }
            out.append(text.substr(copied, start - copied));
            out.append(content);
            copied = stop;
            last_end = stop;
            // After an empty match the search must move on by one character, or it would find the
            // same empty match forever. An empty match at the very end pushes from past
            // text.size() to stop the loop.
            from = stop == start ? (start >= text.size() ? text.size() + 1 : start + next_utf8(text, start).length) : stop;
        }
        out.append(text.substr(std::min(copied, text.size())));
        return out;
    }

private:
    QzOnigRegex* regex_ = nullptr;
};

struct ReplaceRule {
    std::string pattern;  // the literal text when regex is empty
    std::shared_ptr<const CompiledRegex> regex;
    std::string content;

    // Without a regex, pattern is replaced as literal text, without overlaps and from left to
    // right: "aaa" with pattern "aa" and content "b" gives "ba".
    std::string apply(std::string_view text) const {
        if (regex) return regex->replace_all(text, content);
        std::string out;
        // An empty literal would match at every position without advancing, so it leaves the text
        // unchanged.
        if (pattern.empty()) return std::string(text);
        std::size_t from = 0;
        for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
            out.append(text.substr(from, at - from));
            out.append(content);
            from = at + pattern.size();
        }
        out.append(text.substr(from));
        return out;
    }
};

struct NormalizerStep {
    std::optional<CharsMap> charsmap;  // set for Precompiled, else a Replace
    ReplaceRule replace;
};

// ---------------------------------------------------------------- Unigram

struct TrieNode {
    // Index of the node's first edge in PieceTrie's labels_ and targets_; the node's other edges
    // follow it contiguously.
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    // The vocabulary id of the piece ending at this node, or -1 when no piece does.
    std::int32_t id = -1;
};

// A byte trie over the vocabulary's pieces, built from the sorted pieces so
// each node's edges lie together, sorted by byte.
class PieceTrie {
public:
    // Rebuilds the trie from scratch. pieces are indexed by id and need not be unique. The views
    // only have to last through this call, since the trie keeps no text, only bytes on its edges.
    void build(const std::vector<std::string_view>& pieces) {
        // Sorted by bytes with the first eight packed into one number, so most
        // comparisons need no memcmp; equal pieces keep id order, so the last
        // one (as a map would keep) wins.
        struct Key {
            std::uint64_t prefix;
            std::uint32_t id;
        };
        std::vector<Key> keys(pieces.size());
        std::size_t total = 0;
        for (std::uint32_t i = 0; i < keys.size(); ++i) {
            std::uint64_t prefix = 0;
            for (std::size_t k = 0; k < 8; ++k) {
                // Big-endian with zero fill: a piece shorter than eight bytes is padded with zero
                // bytes. Comparing prefixes therefore orders pieces as memcmp would on their first
                // eight bytes.
                prefix = (prefix << 8) | (k < pieces[i].size() ? static_cast<unsigned char>(pieces[i][k]) : 0u);
            }
            keys[i] = Key{prefix, i};
            total += pieces[i].size();
        }
        std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const auto& x = pieces[a.id];
            const auto& y = pieces[b.id];
            const std::size_t common = std::min(x.size(), y.size());
            // Equal prefixes mean the first min(8, size) bytes agree, so only bytes past the
            // eighth need memcmp. A zero pad byte ties with a real zero byte, and the length test
            // below then puts the shorter piece first.
            if (common > 8) {
                const int c = std::memcmp(x.data() + 8, y.data() + 8, common - 8);
                if (c != 0) return c < 0;
            }
            if (x.size() != y.size()) return x.size() < y.size();
            return a.id < b.id;
        });
        std::vector<std::uint32_t> order(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].id;
        // A sorted copy keeps the scans below sequential in memory.
        std::string sorted_bytes;
        sorted_bytes.reserve(total);
        std::vector<std::string_view> sorted(order.size());
        for (const std::uint32_t id : order) sorted_bytes += pieces[id];
        for (std::size_t i = 0, at = 0; i < order.size(); ++i) {
            sorted[i] = std::string_view(sorted_bytes).substr(at, pieces[order[i]].size());
            at += sorted[i].size();
        }
        // A range [lo, hi) of sorted pieces that share their first depth bytes, together with the
        // trie node for that shared prefix.
        struct Pending {
            std::uint32_t lo, hi, depth, node;
        };
        // Reserved for the worst case (no shared prefixes); pages never
        // written are never backed by memory.
        nodes_.clear();
        // Each node past the root is reached through at least one byte of some piece, so total + 1
        // nodes and total edges are the most ever needed.
        nodes_.reserve(total + 1);
        nodes_.push_back(TrieNode{});
        labels_.clear();
        labels_.reserve(total);
        targets_.clear();
        targets_.reserve(total);
        // Depth first: a node's children are all created (and their edges
        // stored together) when the node is visited, so the pending list
        // stays as short as one path's fan-out.
        std::vector<Pending> pending{{0, static_cast<std::uint32_t>(order.size()), 0, 0}};
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            std::uint32_t i = p.lo;
            // Pieces exactly depth bytes long sort first in the range and end at this node.
            // Duplicates overwrite id one after another, leaving the highest id.
            while (i < p.hi && sorted[i].size() == p.depth) {
                nodes_[p.node].id = static_cast<std::int32_t>(order[i]);
                ++i;
            }
            nodes_[p.node].first_edge = static_cast<std::uint32_t>(labels_.size());
            // The rest of the range is grouped by its byte at depth. Because the range is sorted,
            // the groups, and so this node's edges, come out in ascending byte order, which the
            // binary search in child relies on.
            while (i < p.hi) {
                const auto byte = static_cast<unsigned char>(sorted[i][p.depth]);
                std::uint32_t j = i;
                while (j < p.hi && static_cast<unsigned char>(sorted[j][p.depth]) == byte) ++j;
                const auto child = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back(TrieNode{});
                labels_.push_back(byte);
                targets_.push_back(child);
                pending.push_back({i, j, p.depth + 1, child});
                i = j;
            }
            nodes_[p.node].edge_count = static_cast<std::uint32_t>(labels_.size()) - nodes_[p.node].first_edge;
        }
        // Root edges are also copied into a 256-entry table, so the first step of every lookup is
        // a single index.
        root_.fill(kNone);
        const TrieNode& root = nodes_[0];
        for (std::uint32_t e = root.first_edge; e < root.first_edge + root.edge_count; ++e) {
            root_[labels_[e]] = targets_[e];
        }
    }

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // Returns the child along byte, or kNone. Only node 0 uses the table; every other node
    // binary-searches its sorted labels.
    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        if (node == 0) return root_[byte];
        const TrieNode& n = nodes_[node];
        const auto first = labels_.begin() + n.first_edge;
        const auto last = first + n.edge_count;
        const auto it = std::lower_bound(first, last, byte);
        if (it == last || *it != byte) return kNone;
        return targets_[static_cast<std::size_t>(it - labels_.begin())];
    }

    std::int32_t id(std::uint32_t node) const { return nodes_[node].id; }

    // The id of exactly this piece, or -1.
    std::int32_t find(std::string_view piece) const {
        // An empty piece could only end at the root, and the root's id is never reported by a
        // lookup, so an empty piece is never found.
        if (piece.empty()) return -1;
        std::uint32_t node = 0;
        for (const char c : piece) {
            node = child(node, static_cast<unsigned char>(c));
            if (node == kNone) return -1;
        }
        return nodes_[node].id;
    }

private:
    std::vector<TrieNode> nodes_;
    std::vector<unsigned char> labels_;
    std::vector<std::uint32_t> targets_;
    std::array<std::uint32_t, 256> root_{};
};

struct UnigramModel {
    // Scores by piece id, where higher is likelier. A path's score is the sum of its pieces'
    // scores.
    std::vector<double> scores;
    PieceTrie trie;
    std::int32_t unk_id = 0;
    double unknown_score = 0;
    // When set, fused unknown spans are spelled as <0xXX> byte pieces, provided every needed byte
    // piece exists.
    bool byte_fallback = false;
    std::array<std::int32_t, 256> byte_ids{};  // <0xXX> pieces, -1 when missing

    // Appends the ids of one pre-tokenized word: the best-scoring split into
    // pieces (Viterbi), characters that no piece covers scored as unknown,
    // neighbouring unknowns fused into one unknown token.
    void tokenize(std::string_view word, std::vector<std::int64_t>& out) const {
        const std::size_t n = word.size();
        if (n == 0) return;
        struct Best {
            double score = 0;
            std::int64_t start = -1;
            std::int32_t id = -1;
        };
        // Reused per thread so that no allocation is needed per word. best[i] holds the best path
        // ending at byte i: its score, where its last step starts, and that step's id.
        thread_local std::vector<Best> best;
        best.assign(n + 1, Best{});
        // The first offer fills an unset slot, and later offers replace it only with a strictly
        // higher score. Offers arrive in order of their start, so ties go to the earliest start,
        // which is the longest piece.
        const auto offer = [&](std::size_t end, std::size_t start, double score, std::int32_t id) {
            Best& target = best[end];
            if (target.start < 0 || score > target.score) {
                target.score = score;
                target.start = static_cast<std::int64_t>(start);
                target.id = id;
            }
        };
        // Paths start only at character boundaries. Each boundary is reached by either a
        // one-character piece or the unknown offer, so best[pos] is always set when read here, and
        // pos 0 starts with a score of 0.
        for (std::size_t pos = 0; pos < n;) {
            const double base = best[pos].score;
            const std::size_t char_bytes = next_utf8(word, pos).length;
            bool covered = false;
            std::uint32_t node = 0;
            // One trie walk from pos offers every piece that starts there. Nodes without an id are
            // prefixes of longer pieces, so the walk continues past them.
            for (std::size_t k = pos; k < n; ++k) {
                node = trie.child(node, static_cast<unsigned char>(word[k]));
                if (node == PieceTrie::kNone) break;
                const std::int32_t id = trie.id(node);
                if (id < 0) continue;
                offer(k + 1, pos, base + scores[static_cast<std::size_t>(id)], id);
                // Only a piece exactly one character long counts as covering the character. If
                // only longer pieces fit, the unknown is still offered.
                if (k + 1 - pos == char_bytes) covered = true;
            }
            // For example, with the worst vocabulary score at -20, an uncovered character costs
            // -30.
            if (!covered) offer(pos + char_bytes, pos, base + unknown_score, unk_id);
            pos += char_bytes;
        }

        // Backtracking from n yields the path in reverse. Steps whose id is unk_id are gathered
        // into one run until a step with a different id, or the start of the word, closes it.
        thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;  // reversed (start, end)
        thread_local std::vector<std::int32_t> ids;
        spans.clear();
        ids.clear();
        constexpr std::size_t kNoRun = std::numeric_limits<std::size_t>::max();
        std::size_t unknown_end = kNoRun;  // end of the unknown run being fused
        std::size_t end = n;
        while (end > 0) {
            const Best& node = best[end];
            const auto start = static_cast<std::size_t>(node.start);
            if (node.id == unk_id) {
                if (unknown_end == kNoRun) unknown_end = end;
            } else {
                if (unknown_end != kNoRun) {
                    // An unknown run ending where this piece ends is closed as a single span.
                    spans.emplace_back(end, unknown_end);
                    ids.push_back(unk_id);
                    unknown_end = kNoRun;
                }
                spans.emplace_back(start, end);
                ids.push_back(node.id);
            }
            end = start;
        }
        // A run that reaches the start of the word is closed here.
        if (unknown_end != kNoRun) {
            spans.emplace_back(0, unknown_end);
            ids.push_back(unk_id);
        }
        // Walks the spans backwards, so ids come out left to right.
        for (std::size_t i = spans.size(); i-- > 0;) {
            if (ids[i] != unk_id) {
                out.push_back(ids[i]);
                continue;
            }
            const std::string_view text = word.substr(spans[i].first, spans[i].second - spans[i].first);
            // A fused span may spell out a whole piece, which then stands for it. For example, two
            // 3-byte characters without pieces form one 6-byte span, giving one unk id, or six
            // byte ids with byte fallback.
            const std::int32_t known = trie.find(text);
            if (known >= 0) {
                out.push_back(known);
            } else if (byte_fallback && std::all_of(text.begin(), text.end(), [&](char c) {
                           return byte_ids[static_cast<unsigned char>(c)] >= 0;
                       })) {
                for (const char c : text) out.push_back(byte_ids[static_cast<unsigned char>(c)]);
            } else {
                out.push_back(unk_id);
            }
        }
    }
};

// ---------------------------------------------------------------- the rest

enum class Prepend { Always, First, Never };

struct Metaspace {
    std::string replacement = "\xE2\x96\x81";  // U+2581
    // Always puts the mark before every piece of text, First only before the piece that begins the
    // original text, and Never not at all.
    Prepend prepend = Prepend::Always;
    // Whether each mark starts a new word for the Unigram model.
    bool split = true;
};

struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    // Matches only when no word character sits directly before or after it.
    bool single_word = false;
    // lstrip and rstrip extend a match over the whitespace to its left or right, so that
    // whitespace becomes part of the token rather than text to tokenize.
    bool lstrip = false;
    bool rstrip = false;
    // Matched on the normalised text instead of the raw text.
    bool normalized = false;
};

struct TemplatePiece {
    // Marks where the content ids go; its ids stay empty.
    bool is_sequence = false;
    std::vector<std::int64_t> ids;  // the special token's ids
    // Written into type_ids once for every id this piece contributes.
    std::int64_t type_id = 0;
};

// A piece of the input: either text still to tokenize or an added token.
struct Segment {
    // A view into the string split_added was given, so that string must outlive the segment.
    std::string_view text;
    // Id of the added token this segment is, or -1 for text still to tokenize.
    std::int64_t added_id = -1;
    bool at_start = false;  // begins the original text
};

// Splits text around the added tokens of one kind (leftmost, longest first).
void split_added(std::string_view text, bool at_start, const std::vector<const AddedToken*>& tokens,
                 std::vector<Segment>& out) {
    std::size_t start_offset = 0;  // text before this is already in out
    std::size_t pos = 0;
    // Positions advance by whole characters, so a token never matches from inside a character.
    while (pos < text.size() && !tokens.empty()) {
        const AddedToken* best = nullptr;
        // Every token is tried at each position. The longest one starting here wins, and ties go
        // to the earliest in tokens.
        for (const AddedToken* token : tokens) {
            if (text.compare(pos, token->content.size(), token->content) == 0 &&
                (best == nullptr || token->content.size() > best->content.size())) {
                best = token;
            }
        }
        if (best == nullptr) {
            pos += next_utf8(text, pos).length;
            continue;
        }
        std::size_t start = pos;
        std::size_t stop = pos + best->content.size();
        if (best->single_word) {
            std::size_t before = start;
            // previous_scalar moves its index back by one character and returns that character.
            const bool word_before = start > 0 && is_word_char(previous_scalar(text, before));
            const bool word_after = stop < text.size() && is_word_char(next_utf8(text, stop).code_point);
            if (word_before || word_after) {
                pos = stop;  // like a non-overlapping search, which resumes after the match
                continue;
            }
        }
        // Stripping stops at start_offset, so whitespace already emitted as text is never taken
        // back.
        if (best->lstrip) {
            std::size_t s = start;
            while (s > start_offset) {
                std::size_t prev = s;
                if (!is_white_space(previous_scalar(text, prev))) break;
                s = prev;
            }
            start = s;
        }
        if (best->rstrip) {
            while (stop < text.size()) {
                const Utf8Step step = next_utf8(text, stop);
                if (!is_white_space(step.code_point)) break;
                stop += step.length;
            }
        }
        // at_start goes only to a text segment that begins the given text, and only when that text
        // itself began the original.
        if (start > start_offset) {
            out.push_back({text.substr(start_offset, start - start_offset), -1, at_start && start_offset == 0});
        }
        // The token segment includes any stripped whitespace. For example, "a <m> b" with both
        // strips on <m> yields the segments "a", " <m> " and "b".
        out.push_back({text.substr(start, stop - start), best->id, false});
        start_offset = stop;
        pos = stop;
    }
    if (start_offset < text.size()) {
        out.push_back({text.substr(start_offset), -1, at_start && start_offset == 0});
    }
}

}  // namespace

struct TokenizerModel {
    // Both pointer lists below point into this vector, so it must not grow once they are filled.
    std::vector<AddedToken> added;
    std::vector<const AddedToken*> raw_added;         // matched before normalisation
    std::vector<const AddedToken*> normalized_added;  // matched on normalised text
    std::vector<NormalizerStep> normalizers;
    std::optional<Metaspace> metaspace;
    UnigramModel unigram;
    std::vector<TemplatePiece> single_template;  // empty: no special tokens
    // Number of ids the template adds around the content; encode subtracts it from max_length.
    std::size_t special_count = 0;
    // Fill value for the padded positions in a batch.
    std::int64_t pad_id = 0;

    // The steps run in file order, each on the previous step's output.
    std::string normalize(std::string_view text) const {
        std::string current(text);
        for (const NormalizerStep& step : normalizers) {
            current = step.charsmap ? apply_charsmap(*step.charsmap, current) : step.replace.apply(current);
        }
        return current;
    }

    // Runs the word-level steps on one piece of normalised text; stops once
    // out holds limit ids, since truncation keeps only the first ones.
    void tokenize_piece(std::string_view text, bool at_start, std::vector<std::int64_t>& out,
                        std::size_t limit) const {
        if (text.empty()) return;
        // Without a pre-tokenizer, the whole piece is one Unigram word.
        if (!metaspace) {
            unigram.tokenize(text, out);
            return;
        }
        const Metaspace& m = *metaspace;
        std::string replaced;
        replaced.reserve(text.size() + text.size() / 4 + m.replacement.size());
        // Only the ASCII space is replaced; tabs and other whitespace are kept as they are.
        for (const char c : text) {
            if (c == ' ') {
                replaced += m.replacement;
            } else {
                replaced += c;
            }
        }
        // A piece that already starts with the mark does not get a second one.
        const bool starts_with_mark = replaced.compare(0, m.replacement.size(), m.replacement) == 0;
        if (!starts_with_mark &&
            (m.prepend == Prepend::Always || (m.prepend == Prepend::First && at_start))) {
            replaced.insert(0, m.replacement);
        }
        const std::string_view all(replaced);
        if (!m.split) {
            unigram.tokenize(all, out);
            return;
        }
        // Each replacement character begins a new word.
        std::size_t begin = 0;
        // For example, "hello world" with prepend Always becomes "▁hello▁world" and is tokenized
        // as the words "▁hello" and "▁world". Searching from begin + 1 keeps each mark with the
        // word it starts. limit is checked only between words, so out can overshoot it.
        while (begin < all.size() && out.size() < limit) {
            std::size_t next = all.find(m.replacement, begin + 1);
            // An empty replacement would be found at every position, so in that case the rest of
            // the text becomes one word.
            if (m.replacement.empty() || next == std::string_view::npos) next = all.size();
            unigram.tokenize(all.substr(begin, next - begin), out);
            begin = next;
        }
    }

    // Raw added tokens are cut out of the original text first. Each remaining segment is then
    // normalised and split by the normalised added tokens, so those tokens match the normalised
    // form of their content.
    std::vector<std::int64_t> content_ids(std::string_view text, std::size_t limit) const {
        std::vector<std::int64_t> ids;
        std::vector<Segment> raw;
        // Passing true marks the first segment of the original text, the only one that can take
        // the First prepend.
        split_added(text, true, raw_added, raw);
        std::vector<Segment> pieces;
        for (const Segment& segment : raw) {
            if (ids.size() >= limit) break;
            if (segment.added_id >= 0) {
                ids.push_back(segment.added_id);
                continue;
            }
            const std::string normalized = normalize(segment.text);
            pieces.clear();
            split_added(normalized, segment.at_start, normalized_added, pieces);
            for (const Segment& piece : pieces) {
                if (ids.size() >= limit) break;
                if (piece.added_id >= 0) {
                    ids.push_back(piece.added_id);
                } else {
                    tokenize_piece(piece.text, piece.at_start, ids, limit);
                }
            }
        }
        // Word-level tokenizing can overshoot limit. For example, with limit 3, two ids so far and
        // a five-piece word give 7 ids, cut back to 3 here.
        if (ids.size() > limit) ids.resize(limit);
        return ids;
    }
};

namespace {

// A null normalizer adds no steps. A Sequence is read recursively, so nested Sequences flatten
// into one ordered list of steps.
Status read_normalizer(const JsonValue& json, std::vector<NormalizerStep>& steps) {
    if (json.is_null()) return ok_status();
    auto type = type_of(json, "normalizer");
    if (!type) return std::move(type).error();
    if (*type == "Sequence") {
        const JsonValue* list = member(json, "normalizers");
        if (list == nullptr || !list->is_array()) return bad_file("Sequence normalizer has no \"normalizers\" list");
        for (const JsonValue& item : *list) {
            auto status = read_normalizer(item, steps);
            if (!status) return status;
        }
        return ok_status();
    }
    if (*type == "Precompiled") {
        const JsonValue* charsmap = member(json, "precompiled_charsmap");
        NormalizerStep step;
        if (is_absent(charsmap)) {
            // With no charsmap, the step gets an empty map, which changes nothing.
            step.charsmap = CharsMap{};
        } else {
            if (!charsmap->is_string()) return bad_file("precompiled_charsmap is not text");
            // Decoded and parsed while loading, so a malformed charsmap fails here and not in
            // encode.
            const auto bytes = decode_base64(charsmap->get_ref<const std::string&>());
            if (!bytes) return bad_file("precompiled_charsmap is not valid base64");
            auto map = CharsMap::parse(*bytes);
            if (!map) return std::move(map).error();
            step.charsmap = std::move(*map);
        }
        steps.push_back(std::move(step));
        return ok_status();
    }
    if (*type == "Replace") {
        const JsonValue* pattern = member(json, "pattern");
        auto content = string_member(json, "content", "Replace normalizer");
        if (!content) return std::move(content).error();
        NormalizerStep step;
        step.replace.content = std::move(*content);
        // pattern is an object holding a "String" or a "Regex" key. String is preferred when both
        // are present.
        const JsonValue* literal = pattern == nullptr ? nullptr : member(*pattern, "String");
        const JsonValue* regex = pattern == nullptr ? nullptr : member(*pattern, "Regex");
        if (literal != nullptr && literal->is_string()) {
            step.replace.pattern = literal->get<std::string>();
        } else if (regex != nullptr && regex->is_string()) {
            step.replace.pattern = regex->get<std::string>();
            auto compiled = CompiledRegex::compile(step.replace.pattern);
            if (!compiled) return std::move(compiled).error();
            step.replace.regex = std::move(*compiled);
        } else {
            return bad_file("Replace normalizer needs a \"String\" or \"Regex\" pattern");
        }
        steps.push_back(std::move(step));
        return ok_status();
    }
    return unsupported("normalizer", *type);
}

// Only Metaspace is handled. out is set only once the whole object has been read without error.
Status read_pre_tokenizer(const JsonValue& json, std::optional<Metaspace>& out) {
    if (json.is_null()) return ok_status();
    auto type = type_of(json, "pre_tokenizer");
    if (!type) return std::move(type).error();
    if (*type != "Metaspace") return unsupported("pre_tokenizer", *type);
    Metaspace m;
    auto replacement = string_member(json, "replacement", "Metaspace pre_tokenizer");
    if (!replacement) return std::move(replacement).error();
    // The replacement must be exactly one valid UTF-8 character: not empty, needing no repair, and
    // exactly one next_utf8 step long.
    if (replacement->empty() || repair_utf8(*replacement) ||
        next_utf8(*replacement, 0).length != replacement->size()) {
        return bad_file("Metaspace replacement must be one character");
    }
    m.replacement = std::move(*replacement);
    const JsonValue* scheme = member(json, "prepend_scheme");
    if (!is_absent(scheme)) {
        if (!scheme->is_string()) return bad_file("Metaspace prepend_scheme is not text");
        const auto& name = scheme->get_ref<const std::string&>();
        if (name == "always") {
            m.prepend = Prepend::Always;
        } else if (name == "first") {
            m.prepend = Prepend::First;
        } else if (name == "never") {
            m.prepend = Prepend::Never;
        } else {
            return bad_file("unknown Metaspace prepend_scheme \"" + name + "\"");
        }
    } else {
        // The older form: a yes/no "add_prefix_space", always splitting.
        m.prepend = bool_member(json, "add_prefix_space", true) ? Prepend::Always : Prepend::Never;
    }
    // A missing split counts as true.
    m.split = bool_member(json, "split", true);
    out = std::move(m);
    return ok_status();
}

// The vocabulary of the real model holds 250,000 entries; held as a JSON
// tree they would cost an allocation or three each. This reader builds the
// tree for everything else and streams model.vocab into one arena instead.
struct Vocab {
    std::string arena;                // the pieces, back to back, in id order
    // ends holds 32-bit offsets, which is why the reader stops once the arena grows past
    // UINT32_MAX bytes.
    std::vector<std::uint32_t> ends;  // where each piece ends in arena
    std::vector<double> scores;
    bool present = false;  // model.vocab was a list
    std::string error;     // a malformed entry

    // Piece id runs from the previous piece's end (0 for id 0) to its own end, so id must be below
    // ends.size().
    std::string_view piece(std::size_t id) const {
        const std::size_t begin = id == 0 ? 0 : ends[id - 1];
        return std::string_view(arena).substr(begin, ends[id] - begin);
    }
};

// Builds root by hand from SAX events, keeping a stack of open containers, while the entries of
// the first model.vocab list go into vocab instead. in_vocab_ marks being inside that list,
// in_entry_ being inside one [piece, score] pair, and fields_ counts the pair's fields read so
// far. Any other shape inside the list sets vocab.error and stops the parse.
class TokenizerReader : public nlohmann::json_sax<JsonValue> {
public:
    JsonValue root;
    Vocab vocab;
    // Set by parse_error when the JSON text itself is malformed.
    std::string parse_error_text;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    // Inside an entry, a number is the score, integers included: [piece, -3] reads as -3.0.
    bool number_integer(number_integer_t v) override {
        return in_entry_ ? score(static_cast<double>(v)) : value(v);
    }
    bool number_unsigned(number_unsigned_t v) override {
        return in_entry_ ? score(static_cast<double>(v)) : value(v);
    }
    bool number_float(number_float_t v, const string_t&) override { return in_entry_ ? score(v) : value(v); }
    bool string(string_t& v) override {
        // Inside an entry, only the first field may be text, and it goes straight onto the arena.
        if (!in_entry_) return value(std::move(v));
        if (fields_ != 0) return bad_entry();
        vocab.arena += v;
        if (vocab.arena.size() > std::numeric_limits<std::uint32_t>::max()) return bad_entry();
        fields_ = 1;
        return true;
    }
    // Binary values are stored as null.
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override {
        // Objects have no place in the vocab list.
        if (in_vocab_) return bad_entry();
        return open(JsonValue::value_t::object);
    }
    bool key(string_t& k) override {
        // Kept until the next value or container is placed under it. A repeated key overwrites the
        // earlier value.
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        // Objects never open inside the vocab list, so this always closes a container of the tree.
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        // An array nested inside an entry is refused.
        if (in_entry_) return bad_entry();
        // Inside the vocab list, an array opens one entry.
        if (in_vocab_) {
            in_entry_ = true;
            fields_ = 0;
            return true;
        }
        // Two open containers means the root plus one container under it, and keys_[1] is the key
        // that container sits under. This therefore matches the vocab list inside the root's
        // model, and only the first time it appears.
        if (stack_.size() == 2 && key_ == "vocab" && keys_[1] == "model" && !vocab.present) {
            // Leaves model.vocab in the tree as an empty list.
            value(JsonValue::array());  // a placeholder; the entries go to vocab
            vocab.present = true;
            in_vocab_ = true;
            return true;
        }
        return open(JsonValue::value_t::array);
    }
    bool end_array() override {
        if (in_entry_) {
            // An entry closes only after both its text and its score have been read.
            if (fields_ != 2) return bad_entry();
            // Recording the piece's end fixes its id as the entry's position in the list.
            vocab.ends.push_back(static_cast<std::uint32_t>(vocab.arena.size()));
            in_entry_ = false;
            return true;
        }
        // Closes the vocab list itself, which was never pushed onto the stack.
        if (in_vocab_) {
            in_vocab_ = false;
            return true;
        }
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        // Returning false stops the parse. load_tokenizer reports this text unless a vocab error
        // was recorded.
        parse_error_text = error.what();
        return false;
    }

private:
    bool bad_entry() {
        vocab.error = "Unigram vocab entry " + std::to_string(vocab.scores.size()) + " is not a [piece, score] pair";
        return false;
    }
    bool score(double v) {
        // A score must follow exactly one text field.
        if (fields_ != 1) return bad_entry();
        vocab.scores.push_back(v);
        fields_ = 2;
        return true;
    }
    template <class V>
    bool value(V&& v) {
        // A plain value directly inside the vocab list, outside any entry, is malformed.
        if (in_vocab_) return bad_entry();
        place(JsonValue(std::forward<V>(v)));
        return true;
    }
    // The first value becomes root. Later values go into the innermost open container, appended to
    // an array or stored under key_ in an object. Returns where the value landed.
    JsonValue* place(JsonValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        JsonValue& parent = *stack_.back();
        if (parent.is_array()) {
            // Pointers on stack_ stay valid: while a child container is open, nothing else is
            // added to its parent, so a growing parent array never moves it.
            parent.push_back(std::move(v));
            return &parent.back();
        }
        JsonValue& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool open(JsonValue::value_t type) {
        // Containers inside an array, or at the top level, get an empty key.
        const std::string key = !stack_.empty() && stack_.back()->is_object() ? key_ : std::string();
        stack_.push_back(place(JsonValue(type)));
        keys_.push_back(key);
        return true;
    }

    // The open containers, innermost last; keys_ runs in parallel with it.
    std::vector<JsonValue*> stack_;
    std::vector<std::string> keys_;  // the key each open container sits under
    std::string key_;
    bool in_vocab_ = false;
    bool in_entry_ = false;
    int fields_ = 0;
};

// Checks that the model is Unigram with a non-empty vocab of at most INT32_MAX pieces and a valid
// unk_id, then builds the trie and the byte table.
Status read_unigram(const JsonValue& json, const Vocab& vocab, UnigramModel& model) {
    auto type = type_of(json, "model");
    if (!type) return std::move(type).error();
    if (*type != "Unigram") return unsupported("model", *type);
    if (!vocab.present) return bad_file("Unigram model has no \"vocab\" list");
    const std::size_t size = vocab.scores.size();
    if (size == 0) return bad_file("Unigram model has an empty vocab");
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return bad_file("Unigram vocab is too large");
    }
    model.scores = vocab.scores;
    // For example, a worst piece at -20 gives an unknown_score of -30.
    const double min_score = *std::min_element(vocab.scores.begin(), vocab.scores.end());
    const JsonValue* unk = member(json, "unk_id");
    if (unk == nullptr || !unk->is_number_integer()) return bad_file("Unigram model has no \"unk_id\"");
    const auto unk_id = unk->get<std::int64_t>();
    if (unk_id < 0 || static_cast<std::size_t>(unk_id) >= size) {
        return bad_file("Unigram unk_id " + std::to_string(unk_id) + " is outside the vocab");
    }
    model.unk_id = static_cast<std::int32_t>(unk_id);
    model.unknown_score = min_score - kUnknownPenalty;
    model.byte_fallback = bool_member(json, "byte_fallback", false);
    std::vector<std::string_view> pieces(size);
    for (std::size_t id = 0; id < size; ++id) pieces[id] = vocab.piece(id);
    model.trie.build(pieces);
    model.byte_ids.fill(-1);
    if (model.byte_fallback) {
        static const char* hex = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            // Byte pieces are named with two uppercase hex digits, so byte 10 looks for "<0x0A>".
            // A byte without such a piece keeps -1.
            const std::string name{'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
            model.byte_ids[static_cast<std::size_t>(b)] = model.trie.find(name);
        }
    }
    return ok_status();
}

// The id of a token named in the post-processor: an added token, else a piece.
std::optional<std::int64_t> token_id(const TokenizerModel& model, std::string_view name) {
    // Added tokens are searched first, in file order, and the first one with matching content
    // wins.
    for (const AddedToken& token : model.added) {
        if (token.content == name) return token.id;
    }
    const std::int32_t id = model.unigram.trie.find(name);
    if (id >= 0) return id;
    return std::nullopt;
}

// Builds the template placed around the content. RobertaProcessing gives cls, sequence, sep, all
// of type 0. TemplateProcessing lists its pieces in "single", and special_count then totals the
// ids they insert.
Status read_post_processor(const JsonValue& json, TokenizerModel& model) {
    if (json.is_null()) return ok_status();
    auto type = type_of(json, "post_processor");
    if (!type) return std::move(type).error();
    if (*type == "RobertaProcessing") {
        std::vector<TemplatePiece> pieces_out;
        for (const char* key : {"cls", "sep"}) {
            const JsonValue* pair = member(json, key);
            // cls and sep are each a [token, id] pair, and only the id is used.
            if (pair == nullptr || !pair->is_array() || pair->size() != 2 || !(*pair)[1].is_number_integer()) {
                return bad_file(std::string("RobertaProcessing has no [token, id] \"") + key + "\"");
            }
            pieces_out.push_back(TemplatePiece{false, {(*pair)[1].get<std::int64_t>()}, 0});
        }
        // Three pieces: the cls id, the content, then the sep id.
        model.single_template = {pieces_out[0], TemplatePiece{true, {}, 0}, pieces_out[1]};
    } else if (*type == "TemplateProcessing") {
        const JsonValue* single = member(json, "single");
        if (single == nullptr || !single->is_array()) return bad_file("TemplateProcessing has no \"single\" template");
        const JsonValue* specials = member(json, "special_tokens");
        bool has_sequence = false;
        for (const JsonValue& item : *single) {
            const JsonValue* special = member(item, "SpecialToken");
            const JsonValue* sequence = member(item, "Sequence");
            // An item with a Sequence key is taken as the sequence, even if it also holds a
            // SpecialToken.
            if (sequence != nullptr) {
                const JsonValue* id = member(*sequence, "id");
                if (id == nullptr || !id->is_string() || id->get<std::string>() != "A") {
                    return bad_file("the single template may only hold the sequence \"A\"");
                }
                const JsonValue* type_id = member(*sequence, "type_id");
                // type_id defaults to 0 when it is absent or not an integer.
                model.single_template.push_back(
                    TemplatePiece{true, {}, type_id != nullptr && type_id->is_number_integer() ? type_id->get<std::int64_t>() : 0});
                has_sequence = true;
            } else if (special != nullptr) {
                const JsonValue* name = member(*special, "id");
                if (name == nullptr || !name->is_string()) return bad_file("template SpecialToken has no \"id\"");
                const auto& key = name->get_ref<const std::string&>();
                const JsonValue* type_id = member(*special, "type_id");
                TemplatePiece piece{false, {}, type_id != nullptr && type_id->is_number_integer() ? type_id->get<std::int64_t>() : 0};
                // The SpecialToken's id is a key into special_tokens, whose "ids" list gives the
                // ids it inserts, so one special token may insert several.
                const JsonValue* entry = specials == nullptr ? nullptr : member(*specials, key.c_str());
                const JsonValue* ids = entry == nullptr ? nullptr : member(*entry, "ids");
                if (ids != nullptr && ids->is_array()) {
                    for (const JsonValue& id : *ids) {
                        if (!id.is_number_integer()) return bad_file("special token \"" + key + "\" has a bad id");
                        piece.ids.push_back(id.get<std::int64_t>());
                    }
                } else {
                    return bad_file("template names the special token \"" + key + "\" but special_tokens lacks it");
                }
                model.single_template.push_back(std::move(piece));
            } else {
                return bad_file("template item is neither SpecialToken nor Sequence");
            }
        }
        if (!has_sequence) return bad_file("the single template has no sequence \"A\"");
    } else {
        return unsupported("post_processor", *type);
    }
    // Sequence pieces hold no ids, so only special tokens count; Roberta's two give 2.
    for (const TemplatePiece& piece : model.single_template) model.special_count += piece.ids.size();
    return ok_status();
}

Status read_added_tokens(const JsonValue* json, TokenizerModel& model) {
    if (is_absent(json)) return ok_status();
    if (!json->is_array()) return bad_file("\"added_tokens\" is not a list");
    for (const JsonValue& item : *json) {
        auto content = string_member(item, "content", "added token");
        if (!content) return std::move(content).error();
        const JsonValue* id = member(item, "id");
        // The id is checked before the empty-content skip, so even an entry that will be skipped
        // must have a valid id.
        if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
            return bad_file("added token \"" + *content + "\" has no id");
        }
        if (content->empty()) continue;  // would match everywhere
        AddedToken token;
        token.content = std::move(*content);
        token.id = id->get<std::int64_t>();
        token.single_word = bool_member(item, "single_word", false);
        token.lstrip = bool_member(item, "lstrip", false);
        token.rstrip = bool_member(item, "rstrip", false);
        // normalized defaults to the opposite of special, which itself defaults to false.
        token.normalized = bool_member(item, "normalized", !bool_member(item, "special", false));
        model.added.push_back(std::move(token));
    }
    // The pointers are taken only after every push_back, so growth of added cannot move what they
    // point at.
    for (const AddedToken& token : model.added) {
        (token.normalized ? model.normalized_added : model.raw_added).push_back(&token);
    }
    return ok_status();
}

}  // namespace

Result<Tokenizer> load_tokenizer(std::string_view json_text) {
    TokenizerReader reader;
    if (!JsonValue::sax_parse(json_text.begin(), json_text.end(), &reader)) {
        // A vocab error also stops sax_parse, and it is the more exact message of the two.
        if (!reader.vocab.error.empty()) return bad_file(reader.vocab.error);
        return bad_file("not JSON (" + reader.parse_error_text + ")");
    }
    const JsonValue& json = reader.root;
    if (!json.is_object()) return bad_file("the top level is not an object");
    auto model = std::make_shared<TokenizerModel>();

    const JsonValue* model_json = member(json, "model");
    if (model_json == nullptr) return bad_file("no \"model\"");
    // The model section is required, unlike the sections after it, which may be missing.
    if (auto status = read_unigram(*model_json, reader.vocab, model->unigram); !status) {
        return std::move(status).error();
    }
    if (auto status = read_added_tokens(member(json, "added_tokens"), *model); !status) {
        return std::move(status).error();
    }
    // A section that is present but null is treated as absent by each reader.
    if (const JsonValue* normalizer = member(json, "normalizer")) {
        if (auto status = read_normalizer(*normalizer, model->normalizers); !status) return std::move(status).error();
    }
    if (const JsonValue* pre = member(json, "pre_tokenizer")) {
        if (auto status = read_pre_tokenizer(*pre, model->metaspace); !status) return std::move(status).error();
    }
    if (const JsonValue* post = member(json, "post_processor")) {
        if (auto status = read_post_processor(*post, *model); !status) return std::move(status).error();
    }

    // An explicit padding.pad_id wins. Otherwise the id of the "<pad>" token is used, or 0 if
    // there is none.
    const JsonValue* padding = member(json, "padding");
    const JsonValue* pad = padding == nullptr ? nullptr : member(*padding, "pad_id");
    if (pad != nullptr && pad->is_number_integer()) {
        model->pad_id = pad->get<std::int64_t>();
    } else {
        model->pad_id = token_id(*model, "<pad>").value_or(0);
    }
    return Tokenizer{std::move(model)};
}

Encoding encode(const Tokenizer& tokenizer, std::string_view text, std::size_t max_length) {
    Encoding encoding;
    // A Tokenizer without a model encodes every text to nothing.
    if (!tokenizer.model) return encoding;
    const TokenizerModel& model = *tokenizer.model;
    // Invalid UTF-8 is repaired first, because the grapheme and character steps that follow expect
    // valid text.
    const auto repaired = repair_utf8(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    // Room left for content after the template's special ids. For example, max_length 512 with two
    // special ids leaves 510, and a max_length not above the special count leaves 0.
    const std::size_t limit = max_length > model.special_count ? max_length - model.special_count : 0;
    std::vector<std::int64_t> content = model.content_ids(input, limit);

    if (model.single_template.empty()) {
        encoding.ids = std::move(content);
        encoding.type_ids.assign(encoding.ids.size(), 0);
    } else {
        for (const TemplatePiece& piece : model.single_template) {
            // The sequence piece inserts the content and every other piece its own ids, each
            // tagged with the piece's type_id.
            const auto& ids = piece.is_sequence ? content : piece.ids;
            encoding.ids.insert(encoding.ids.end(), ids.begin(), ids.end());
            encoding.type_ids.insert(encoding.type_ids.end(), ids.size(), piece.type_id);
        }
    }
    // Every real position is attended; only padding added in encode_batch gets 0.
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    return encoding;
}

BatchEncoding encode_batch(const Tokenizer& tokenizer, const std::vector<std::string>& texts, std::size_t max_length) {
    std::vector<Encoding> rows;
    rows.reserve(texts.size());
    // Width of the batch: the length of the longest row. An empty list of texts gives a 0 by 0
    // batch.
    std::size_t columns = 0;
    for (const std::string& text : texts) {
        rows.push_back(encode(tokenizer, text, max_length));
        columns = std::max(columns, rows.back().ids.size());
    }
    BatchEncoding batch;
    batch.rows = rows.size();
    batch.columns = columns;
    // Row-major, so row r starts at r * columns. Shorter rows keep the pad id, mask 0 and type 0
    // after their ids. For example, rows of 3 and 5 ids give 5 columns, with two padded slots in
    // the first row.
    batch.input_ids.assign(rows.size() * columns, pad_id(tokenizer));
    batch.attention_mask.assign(rows.size() * columns, 0);
    batch.token_type_ids.assign(rows.size() * columns, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Encoding& row = rows[r];
        std::copy(row.ids.begin(), row.ids.end(), batch.input_ids.begin() + static_cast<std::ptrdiff_t>(r * columns));
        std::copy(row.attention_mask.begin(), row.attention_mask.end(),
                  batch.attention_mask.begin() + static_cast<std::ptrdiff_t>(r * columns));
        std::copy(row.type_ids.begin(), row.type_ids.end(),
                  batch.token_type_ids.begin() + static_cast<std::ptrdiff_t>(r * columns));
    }
    return batch;
}

// A tokenizer without a model pads with 0.
std::int64_t pad_id(const Tokenizer& tokenizer) { return tokenizer.model ? tokenizer.model->pad_id : 0; }

}  // namespace qz
