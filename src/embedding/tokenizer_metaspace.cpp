/*
 * Implements the Metaspace pre-tokenizer. read_pre_tokenizer turns its JSON into a Metaspace.
 * replace_blanks then rewrites the text that for_each_word cuts into words at each replacement
 * character.
 */
#include "embedding/tokenizer_metaspace.h"

#include <utility>

#include "core/utf8.h"

namespace qz::tokenization {

std::string Metaspace::replace_blanks(std::string_view text, bool at_start) const {
    std::string replaced;
    replaced.reserve(text.size() + text.size() / 4 + replacement.size());
    for (const char c : text) {
        // Only the ASCII space is replaced; tabs and other blanks stay as they are.
        if (c == ' ') {
            replaced += replacement;
        } else {
            replaced += c;
        }
    }
    // A text that already begins with the replacement gets no second one. Example: with
    // replacement R and "always", " hi" gives "Rhi", and so does "hi".
    const bool starts_with_mark = replaced.compare(0, replacement.size(), replacement) == 0;
    if (!starts_with_mark && (prepend == Prepend::Always || (prepend == Prepend::First && at_start))) {
        replaced.insert(0, replacement);
    }
    return replaced;
}

Status read_pre_tokenizer(const JsonValue& json, std::optional<Metaspace>& out) {
    if (json.is_null()) return ok_status();
    auto type = type_of(json, "pre_tokenizer");
    if (!type) return std::move(type).error();
    if (*type != "Metaspace") return unsupported("pre_tokenizer", *type);
    Metaspace m;
    auto replacement = string_member(json, "replacement", "Metaspace pre_tokenizer");
    if (!replacement) return std::move(replacement).error();
    // The replacement must be exactly one valid UTF-8 character, because for_each_word searches
    // for it as the word boundary.
    if (replacement->empty() || repair_utf8(*replacement) ||
        next_utf8(*replacement, 0).length != replacement->size()) {
        return bad_file("Metaspace replacement must be one character");
    }
    m.replacement = std::move(*replacement);
    // A present prepend_scheme takes precedence over add_prefix_space, which defaults to true.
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
    // split defaults to true in both forms.
    m.split = bool_member(json, "split", true);
    out = std::move(m);
    return ok_status();
}

}  // namespace qz::tokenization
