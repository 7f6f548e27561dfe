/*
 * Splits text into pieces around added tokens, and reads those tokens from the file.
 * read_added_tokens fills an AddedVocabulary and then sorts pointers to its tokens into a raw list
 * and a normalised list. split_added runs with one of those lists and appends Segment views into
 * the caller's text. Each view is either text still to tokenize (id -1) or one matched token.
 */
#include "embedding/tokenizer_added_tokens.h"

#include <unicode/uchar.h>

#include <utility>

#include "core/unicode_text.h"
#include "core/utf8.h"

namespace qz::tokenization {
namespace {

// A "word" character as regular expressions' \w defines it.
bool is_word_char(char32_t c) {
    // These are the Unicode properties that make up \w: alphabetic and join-control characters,
    // marks, decimal digits and connector punctuation such as the underscore.
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
    const std::int32_t mask = U_GET_GC_MASK(cp);
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace

void split_added(std::string_view text, bool at_start, const std::vector<const AddedToken*>& tokens,
                 std::vector<Segment>& out) {
    std::size_t start_offset = 0;  // text before this is already in out
    std::size_t pos = 0;
    while (pos < text.size() && !tokens.empty()) {
        const AddedToken* best = nullptr;
        // At each position the longest token starting there wins, so the first position with any
        // match gives the leftmost-longest token.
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
        // A single_word match with a word character on either side is dropped. The search resumes
        // after it, so no token starting inside the dropped match is tried.
        if (best->single_word) {
            std::size_t before = start;
            const bool word_before = start > 0 && is_word_char(previous_scalar(text, before));
            const bool word_after = stop < text.size() && is_word_char(next_utf8(text, stop).code_point);
            if (word_before || word_after) {
                pos = stop;  // like a non-overlapping search, which resumes after the match
                continue;
            }
        }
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
        if (start > start_offset) {
            // Only the piece that begins at offset 0 inherits at_start, and only when the whole
            // text did; token pieces never carry it.
            out.push_back({text.substr(start_offset, start - start_offset), -1, at_start && start_offset == 0});
        }
        out.push_back({text.substr(start, stop - start), best->id, false});
        start_offset = stop;
        pos = stop;
    }
    if (start_offset < text.size()) {
        out.push_back({text.substr(start_offset), -1, at_start && start_offset == 0});
    }
}

Status read_added_tokens(const JsonValue* json, AddedVocabulary& vocabulary) {
    if (is_absent(json)) return ok_status();
    if (!json->is_array()) return bad_file("\"added_tokens\" is not a list");
    for (const JsonValue& item : *json) {
        auto content = string_member(item, "content", "added token");
        if (!content) return std::move(content).error();
        const JsonValue* id = member(item, "id");
        // The id is checked before an empty token is skipped, so an empty token without a valid id
        // still fails the load.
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
        // normalized defaults to the opposite of special, so a special token without the field is
        // matched on the raw text.
        token.normalized = bool_member(item, "normalized", !bool_member(item, "special", false));
        vocabulary.added.push_back(std::move(token));
    }
    // Pointers are taken only after every push_back, because growing `added` could move the tokens
    // that earlier pointers refer to.
    for (const AddedToken& token : vocabulary.added) {
        (token.normalized ? vocabulary.normalized_added : vocabulary.raw_added).push_back(&token);
    }
    return ok_status();
}

}  // namespace qz::tokenization
