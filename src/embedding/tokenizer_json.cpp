/*
 * Parses tokenizer.json with a SAX reader that builds an ordinary JSON tree for everything except
 * model.vocab. The [piece, score] entries of model.vocab stream straight into a Vocab arena
 * instead. The reader keeps a stack of the open containers and the key each sits under, so it can
 * recognise the vocab list as it opens and leave an empty list in its place. The small accessors
 * below are what each stage's reader uses on the resulting tree, and bad_file and unsupported
 * build its errors.
 */
#include "embedding/tokenizer_json.h"

#include <limits>
#include <utility>

namespace qz::tokenization {
namespace {

class TokenizerReader : public nlohmann::json_sax<JsonValue> {
public:
    JsonValue root;
    Vocab vocab;
    std::string parse_error_text;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    // Inside an entry every number becomes the score, integers included, so a score written as 0
    // is stored as 0.0.
    bool number_integer(number_integer_t v) override {
        return in_entry_ ? score(static_cast<double>(v)) : value(v);
    }
    bool number_unsigned(number_unsigned_t v) override {
        return in_entry_ ? score(static_cast<double>(v)) : value(v);
    }
    bool number_float(number_float_t v, const string_t&) override { return in_entry_ ? score(v) : value(v); }
    bool string(string_t& v) override {
        if (!in_entry_) return value(std::move(v));
        // The piece must come first in an entry; a second text, or a text after the score, fails
        // the entry.
        if (fields_ != 0) return bad_entry();
        vocab.arena += v;
        // ends holds 32-bit offsets, so the arena may not grow past what they can address.
        if (vocab.arena.size() > std::numeric_limits<std::uint32_t>::max()) return bad_entry();
        fields_ = 1;
        return true;
    }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override {
        // No object is allowed anywhere inside the vocab list or its entries.
        if (in_vocab_) return bad_entry();
        return open(JsonValue::value_t::object);
    }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        // Inside the vocab list each nested array opens one entry, and an array inside an entry is
        // refused.
        if (in_entry_) return bad_entry();
        if (in_vocab_) {
            in_entry_ = true;
            fields_ = 0;
            return true;
        }
        // Only an array under the key "vocab" of the object at top-level key "model" is diverted,
        // and only the first such list. A stack of two means root plus that object, and keys_[1]
        // is the key that object sits under.
        if (stack_.size() == 2 && key_ == "vocab" && keys_[1] == "model" && !vocab.present) {
            // The empty placeholder keeps "vocab" visible to member lookups as a list.
            value(JsonValue::array());  // a placeholder; the entries go to vocab
            vocab.present = true;
            in_vocab_ = true;
            return true;
        }
        return open(JsonValue::value_t::array);
    }
    bool end_array() override {
        if (in_entry_) {
            // An entry closes only after both a piece and a score, and its end is the arena size
            // at that moment. Example: entries ["a", -1] and ["bc", -2] give the arena "abc" and
            // ends 1 and 3.
            if (fields_ != 2) return bad_entry();
            vocab.ends.push_back(static_cast<std::uint32_t>(vocab.arena.size()));
            in_entry_ = false;
            return true;
        }
        if (in_vocab_) {
            in_vocab_ = false;
            return true;
        }
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        parse_error_text = error.what();
        // Returning false stops the parse, and sax_parse then returns false.
        return false;
    }

private:
    bool bad_entry() {
        // The entry number given is the count of scores stored so far.
        vocab.error = "Unigram vocab entry " + std::to_string(vocab.scores.size()) + " is not a [piece, score] pair";
        return false;
    }
    bool score(double v) {
        if (fields_ != 1) return bad_entry();
        vocab.scores.push_back(v);
        fields_ = 2;
        return true;
    }
    template <class V>
    bool value(V&& v) {
        if (in_vocab_) return bad_entry();
        place(JsonValue(std::forward<V>(v)));
        return true;
    }
    // Pointers on the stack stay valid, because a parent gets no new child while one of its child
    // containers is still open.
    JsonValue* place(JsonValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        JsonValue& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // In an object the value goes under the latest key and replaces any earlier value with the
        // same key.
        JsonValue& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool open(JsonValue::value_t type) {
        // A container inside an array records an empty key.
        const std::string key = !stack_.empty() && stack_.back()->is_object() ? key_ : std::string();
        stack_.push_back(place(JsonValue(type)));
        keys_.push_back(key);
        return true;
    }

    std::vector<JsonValue*> stack_;
    std::vector<std::string> keys_;  // the key each open container sits under
    std::string key_;
    bool in_vocab_ = false;
    bool in_entry_ = false;
    int fields_ = 0;
};

}  // namespace

AppError bad_file(const std::string& what) { return embedding_unavailable("invalid tokenizer.json: " + what); }

AppError unsupported(std::string_view component, std::string_view type) {
    return embedding_unavailable("unsupported tokenizer.json " + std::string(component) + " type \"" +
                                 std::string(type) + "\"");
}

const JsonValue* member(const JsonValue& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_absent(const JsonValue* value) { return value == nullptr || value->is_null(); }

Result<std::string> string_member(const JsonValue& object, const char* key, std::string_view where) {
    const JsonValue* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return bad_file(std::string(where) + " has no text \"" + key + "\"");
    }
    return value->get<std::string>();
}

bool bool_member(const JsonValue& object, const char* key, bool fallback) {
    const JsonValue* value = member(object, key);
    // A member of the wrong type is treated as missing, not as an error.
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

Result<std::string> type_of(const JsonValue& object, std::string_view component) {
    if (!object.is_object()) return bad_file(std::string(component) + " is not an object");
    return string_member(object, "type", component);
}

Result<TokenizerFile> read_tokenizer_file(std::string_view json_text) {
    TokenizerReader reader;
    if (!JsonValue::sax_parse(json_text.begin(), json_text.end(), &reader)) {
        // A malformed entry also makes sax_parse fail, but without a parse error, so the vocab
        // message is checked first.
        if (!reader.vocab.error.empty()) return bad_file(reader.vocab.error);
        return bad_file("not JSON (" + reader.parse_error_text + ")");
    }
    if (!reader.root.is_object()) return bad_file("the top level is not an object");
    return TokenizerFile{std::move(reader.root), std::move(reader.vocab)};
}

}  // namespace qz::tokenization
