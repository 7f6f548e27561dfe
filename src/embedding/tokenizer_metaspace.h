// The pre-tokenizer stage of tokenizer.json: "Metaspace" in its older form
// ("add_prefix_space") and its newer one ("prepend_scheme" always/first/never,
// "split"), or null. It turns blanks into a visible replacement character and
// cuts the text into the words the model tokenises.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "embedding/tokenizer_json.h"

namespace qz::tokenization {

enum class Prepend { Always, First, Never };

struct Metaspace {
    std::string replacement = "\xE2\x96\x81";  // U+2581
    Prepend prepend = Prepend::Always;
    bool split = true;

    // The text with every blank replaced, and the replacement put in front
    // (always, or at the start of the whole text with "first") unless the text
    // begins with it.
    std::string replace_blanks(std::string_view text, bool at_start) const;

    // Calls `word(w)` for each word of a piece of normalised text, in order:
    // the whole replaced text without "split", else one word from each
    // replacement character on, for as long as `more()` holds.
    template <class More, class Word>
    void for_each_word(std::string_view text, bool at_start, More&& more, Word&& word) const {
        const std::string replaced = replace_blanks(text, at_start);
        const std::string_view all(replaced);
        if (!split) {
            word(all);
            return;
        }
        // Each replacement character begins a new word.
        std::size_t begin = 0;
        while (begin < all.size() && more()) {
            std::size_t next = all.find(replacement, begin + 1);
            if (replacement.empty() || next == std::string_view::npos) next = all.size();
            word(all.substr(begin, next - begin));
            begin = next;
        }
    }
};

// Reads a "pre_tokenizer"; null leaves `out` empty.
Status read_pre_tokenizer(const JsonValue& json, std::optional<Metaspace>& out);

}  // namespace qz::tokenization
