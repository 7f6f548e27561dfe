/*
 * Implements the normalizer stage. read_normalizer flattens a "Sequence" into an ordered list of
 * steps, each a Precompiled charsmap or a Replace rule. normalize runs these steps in order,
 * feeding each one's output to the next. A charsmap is decoded from base64 into a double-array
 * trie plus a pool of NUL-terminated replacements, and it is applied cluster by cluster with ICU's
 * grapheme break iterator. A Replace rule uses plain substring search or an Oniguruma regex
 * compiled once at load time.
 */
#include "embedding/tokenizer_normalizers.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/utf8.h"
#include "embedding/tokenizer_oniguruma.h"

namespace qz::tokenization {

namespace {

std::optional<std::string> decode_base64(std::string_view text) {
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Trailing '=' padding is ignored. A single leftover character carries six bits, less than a
    // byte, so that length is rejected, as is any character outside the alphabet.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // Output is emitted a byte at a time, and the bits left at the end are dropped. Example: a
        // two-character tail gives 12 bits, which is one byte with 4 bits unused.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Precompiled

Result<CharsMap> CharsMap::parse(std::string_view blob) {
    CharsMap map;
    if (blob.empty()) return map;  // no rules: nothing changes
    if (blob.size() < 4) return bad_file("precompiled_charsmap is too short");
    std::uint32_t trie_bytes = 0;
    // The first four bytes give the trie's size in bytes, little-endian. The trie follows as
    // 32-bit little-endian units, and everything after it is the replacement pool. Example: a
    // header of 08 00 00 00 gives two units, read from bytes 4 to 11.
    for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
    const std::size_t units = trie_bytes / 4;
    // A trie that would run past the blob is refused before anything is read from it.
    if (units > (blob.size() - 4) / 4) return bad_file("precompiled_charsmap trie is larger than the charsmap");
    map.units_.resize(units);
    for (std::size_t u = 0; u < units; ++u) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(blob[4 + u * 4 + i]);
        map.units_[u] = value;
    }
    map.pool_.assign(blob.substr(4 + units * 4));
    // The pool must be valid UTF-8 so that each replacement copied into normalised text is UTF-8
    // too.
    if (repair_utf8(map.pool_)) return bad_file("precompiled_charsmap replacements are not UTF-8");
    return map;
}

// Walks the trie one byte at a time: the byte is XORed into the node index, the unit there must
// carry that byte as its label, and then the unit's offset is XORed in. The first unit on the path
// that has a leaf ends the walk, and that leaf gives the replacement. A NUL byte, an index outside
// the units, a label mismatch or the end of the chunk without a leaf gives no replacement.
std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
    // An empty map, such as one from an empty blob, replaces nothing.
    if (units_.empty()) return std::nullopt;
    std::size_t node = offset(units_[0]);
    for (const char ch : chunk) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) break;
        node ^= c;
        if (node >= units_.size()) return std::nullopt;
        const std::uint32_t unit = units_[node];
        if (label(unit) != c) return std::nullopt;
        node ^= offset(unit);
        if (has_leaf(unit)) {
            if (node >= units_.size()) return std::nullopt;
            // The top bit of the leaf value is masked off, and the rest is a byte offset into the
            // pool.
            const std::size_t start = units_[node] & 0x7FFFFFFFu;
            if (start >= pool_.size()) return std::nullopt;
            const std::size_t end = pool_.find('\0', start);
            // A replacement with no terminating NUL runs to the end of the pool.
            return std::string_view(pool_).substr(start, end == std::string::npos ? end : end - start);
        }
    }
    return std::nullopt;
}

namespace {


struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Calls visit(start, end) for each extended grapheme cluster of valid UTF-8.
template <class Visit>
void for_each_grapheme(std::string_view text, Visit&& visit) {
    // The scan stops at the first non-ASCII byte or at a CR LF pair, which forms a single cluster.
    bool simple = true;  // ASCII without CR LF: every byte is a cluster
    for (std::size_t i = 0; i < text.size() && simple; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        simple = c < 0x80 && !(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    }
    // Each thread opens its own iterator lazily, so a Tokenizer shared across threads never shares
    // an iterator; ubrk_close runs when the thread ends.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator;
    if (!simple && !iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        // If ICU cannot open the iterator, this call falls back to one cluster per character and
        // the next call tries again.
        if (U_FAILURE(status)) iterator.reset();
    }
    if (!simple && iterator) {
        UErrorCode status = U_ZERO_ERROR;
        UText utext = UTEXT_INITIALIZER;
        // The UText views the caller's UTF-8 bytes, so the iterator's boundaries are byte offsets
        // into text.
        utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
        ubrk_setUText(iterator.get(), &utext, &status);
        if (U_SUCCESS(status)) {
            std::int32_t start = ubrk_first(iterator.get());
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
        const std::size_t next = i + next_utf8(text, i).length;
        visit(i, next);
        i = next;
    }
}

std::string apply_charsmap(const CharsMap& map, std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for_each_grapheme(text, [&](std::size_t start, std::size_t end) {
        const std::string_view grapheme = text.substr(start, end - start);
        // A cluster under six bytes is first looked up whole, so a sequence of several characters
        // can have a rule of its own. A longer cluster, or one with no whole match, is mapped
        // character by character, and characters without a rule are kept as they are.
        if (grapheme.size() < 6) {
            if (const auto replacement = map.transform(grapheme)) {
                out += *replacement;
                return;
            }
        }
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

}  // namespace

// ---------------------------------------------------------------- Replace

class CompiledRegex {
public:
    static Result<std::shared_ptr<CompiledRegex>> compile(const std::string& pattern) {
        static std::once_flag once;
        // Oniguruma is initialised once per process, for UTF-8 only, before the first pattern
        // compiles.
        std::call_once(once, [] {
            QzOnigEncoding* encodings[] = {&OnigEncodingUTF8};
            onig_initialize(encodings, 1);
        });
        auto compiled = std::make_shared<CompiledRegex>();
        QzOnigErrorInfo info{};
        const auto* begin = reinterpret_cast<const unsigned char*>(pattern.data());
        const int code = onig_new(&compiled->regex_, begin, begin + pattern.size(), 0, &OnigEncodingUTF8,
                                  OnigDefaultSyntax, &info);
        if (code != kOnigNormal) {
            // The pointer is cleared on failure, so the destructor calls onig_free only for a
            // regex that compiled.
            compiled->regex_ = nullptr;
            unsigned char message[kOnigMaxErrorMessage + 1] = {};
            onig_error_code_to_str(message, code, &info);
            return bad_file("Replace pattern \"" + pattern + "\" is not a valid regular expression: " +
                            reinterpret_cast<const char*>(message));
        }
        return compiled;
    }

    CompiledRegex() = default;
    // Copying is deleted because each object frees its regex exactly once; rules share one through
    // shared_ptr instead.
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
        std::size_t from = 0;
        std::optional<std::size_t> last_end;
        while (from <= text.size()) {
            // onig_search finds where the next match starts, and onig_match then measures its
            // length from that point.
            const int found = onig_search(regex_, str, end, str + from, end, nullptr, 0);
            if (found < 0) break;
            const auto start = static_cast<std::size_t>(found);
            const int length = onig_match(regex_, str, end, str + start, nullptr, 0);
            if (length < 0) break;
            const std::size_t stop = start + static_cast<std::size_t>(length);
            // An empty match exactly where the previous match ended is skipped, and the search
            // moves one character on. Example: "x*" with content "-" on "xa" gives "-a-": the "x"
            // is replaced, the empty match after it is skipped, and the empty match at the end is
            // replaced.
            if (stop == start && last_end == start) {
                if (start >= text.size()) break;
                from = start + next_utf8(text, start).length;
                continue;
            }
            out.append(text.substr(copied, start - copied));
            out.append(content);
            copied = stop;
            last_end = stop;
            // After an empty match the search steps one UTF-8 character ahead so it cannot match
            // the same place again. At the end of the text it steps past the end, which ends the
            // loop. Example: "x*" with "-" on "ab" gives "-a-b-".
            from = stop == start ? (start >= text.size() ? text.size() + 1 : start + next_utf8(text, start).length)
                                 : stop;
        }
        // Whatever follows the last match is copied unchanged.
        out.append(text.substr(std::min(copied, text.size())));
        return out;
    }

private:
    QzOnigRegex* regex_ = nullptr;
};

std::string ReplaceRule::apply(std::string_view text) const {
    // A Regex rule uses its compiled pattern. A String rule replaces every non-overlapping
    // occurrence from left to right, and an empty String pattern leaves the text unchanged.
    if (regex) return regex->replace_all(text, content);
    std::string out;
    if (pattern.empty()) return std::string(text);
    std::size_t from = 0;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
        out.append(text.substr(from, at - from));
        out.append(content);
        // The search resumes after each replaced occurrence. Example: pattern "aa" with content
        // "b" turns "aaa" into "ba".
        from = at + pattern.size();
    }
    out.append(text.substr(from));
    return out;
}

Status read_normalizer(const JsonValue& json, std::vector<NormalizerStep>& steps) {
    if (json.is_null()) return ok_status();
    auto type = type_of(json, "normalizer");
    if (!type) return std::move(type).error();
    if (*type == "Sequence") {
        const JsonValue* list = member(json, "normalizers");
        if (list == nullptr || !list->is_array()) return bad_file("Sequence normalizer has no \"normalizers\" list");
        for (const JsonValue& item : *list) {
            // Nested Sequences are flattened into the same list in order, and the first failing
            // item fails the whole normalizer.
            auto status = read_normalizer(item, steps);
            if (!status) return status;
        }
        return ok_status();
    }
    if (*type == "Precompiled") {
        const JsonValue* charsmap = member(json, "precompiled_charsmap");
        NormalizerStep step;
        // A missing or null charsmap gives an empty map, so the step still splits the text into
        // clusters but changes no characters.
        if (is_absent(charsmap)) {
            step.charsmap = CharsMap{};
        } else {
            if (!charsmap->is_string()) return bad_file("precompiled_charsmap is not text");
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
        const JsonValue* literal = pattern == nullptr ? nullptr : member(*pattern, "String");
        const JsonValue* regex = pattern == nullptr ? nullptr : member(*pattern, "Regex");
        // When both keys are present, "String" wins and the "Regex" text is ignored.
        if (literal != nullptr && literal->is_string()) {
            step.replace.pattern = literal->get<std::string>();
        } else if (regex != nullptr && regex->is_string()) {
            step.replace.pattern = regex->get<std::string>();
            // Compiling here makes a bad pattern fail the load instead of an encode.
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

std::string normalize(const std::vector<NormalizerStep>& steps, std::string_view text) {
    std::string current(text);
    for (const NormalizerStep& step : steps) {
        // A step holding a charsmap applies it, and any other step is a Replace rule.
        current = step.charsmap ? apply_charsmap(*step.charsmap, current) : step.replace.apply(current);
    }
    return current;
}

}  // namespace qz::tokenization
