/*
 * Parses JSON through nlohmann's SAX interface into a value built by StrictBuilder, which limits
 * nesting and can reject duplicate keys, then reads fields out of records with JsonRecord. The
 * builder keeps a stack of pointers to the open containers and a pending key: key() sets the key,
 * and the next value placed under an object consumes it. Members are appended straight to the
 * object's member sequence (object_t::Container), so a repeated key is kept twice unless rejected.
 * JsonRecord stores pointers into the given Json, which must outlive it, and treats null members
 * as absent.
 */
#include "core/strict_json.h"

#include <limits>
#include <unordered_set>

namespace qz {
namespace {

using ObjectMembers = Json::object_t::Container;

// Builds the value itself so that duplicate members survive (Json's object
// insertion would merge them) and so that depth is checked before descending.
class StrictBuilder {
public:
    explicit StrictBuilder(JsonParseOptions options) : options_(options) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // The number's source text is ignored; only the parsed double is kept.
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    // Returning false stops the parse with this message.
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& k) {
        // Held until the next value or container is placed under the open object.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        // Pops the innermost open container, leaving its parent as the target of the next value.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Keeps only the first message, so a text already recorded by fail() is not replaced.
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    bool open(Json container) {
        // Allows at most kMaxJsonDepth - 1 nested containers: with stack size kMaxJsonDepth - 1,
        // the +1 reaches the limit and the parse fails.
        if (static_cast<int>(stack_.size()) + 1 >= kMaxJsonDepth) return fail("recursion limit exceeded");
        Json* slot = place(std::move(container));
        // place returns null on a rejected duplicate key; fail() has then already recorded the
        // message.
        if (!slot) return false;
        stack_.push_back(slot);
        return true;
    }

    bool put(Json value) { return place(std::move(value)) != nullptr; }

    // Adds a value to the innermost open container (or makes it the root).
    // Pointers to open containers stay valid: a parent only grows after its
    // open child has been closed.
    Json* place(Json value) {
        if (stack_.empty()) {
            // The first value placed with no container open becomes the root.
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            // Returns the address of the element just added, so an opened container can be pushed
            // onto the stack.
            return &parent.get_ref<Json::array_t&>().back();
        }
        auto& members = static_cast<ObjectMembers&>(parent.get_ref<Json::object_t&>());
        if (options_.reject_duplicate_keys) {
            // Each placement scans every earlier member of the object for the pending key.
            for (const auto& member : members)
                if (member.first == pending_key_) {
                    fail("duplicate key `" + pending_key_ + "`");
                    return nullptr;
                }
        }
        members.emplace_back(std::move(pending_key_), std::move(value));
        // Resets the moved-from key so the object's next member starts from an empty key.
        pending_key_.clear();
        return &members.back().second;
    }

    JsonParseOptions options_;
    Json root_;
    std::vector<Json*> stack_;
    std::string pending_key_;
    std::string error_;
};

AppError invalid_type(const Json& value, std::string_view expected) {
    // Gives messages such as "invalid type: integer `5`, expected a string".
    return runtime_error("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

}  // namespace

Result<Json> parse_strict_json(std::string_view text, JsonParseOptions options) {
    StrictBuilder builder(options);
    // strict = true: anything after the value but white space fails.
    bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
    // Falls back to "invalid JSON" when the parse failed without recording a message.
    if (!ok) return runtime_error(builder.error().empty() ? "invalid JSON" : builder.error());
    return builder.take();
}

std::optional<std::string> duplicate_key(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    // The views point into the object's own keys, which live as long as the object.
    std::unordered_set<std::string_view> seen;
    for (const auto& member : static_cast<const ObjectMembers&>(object.get_ref<const Json::object_t&>()))
        if (!seen.insert(member.first).second) return member.first;
    return std::nullopt;
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + to_json_text(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Reached by the value types not listed above, such as binary.
        default: return "value";
    }
}

Result<JsonRecord> JsonRecord::read(const Json& value, std::string_view record_name,
                                    std::initializer_list<std::string_view> fields) {
    return read(value, record_name, std::vector<std::string_view>(fields));
}

Result<JsonRecord> JsonRecord::read(const Json& value, std::string_view record_name,
                                    const std::vector<std::string_view>& fields) {
    JsonRecord record;
    // Every listed field starts absent, in the order given; get() later searches this list.
    for (auto name : fields) record.fields_.emplace_back(std::string(name), nullptr);

    if (value.is_array()) {
        // The array form is positional and its length must match exactly: fields {a, b} and [1,
        // null] give a the first element and leave b absent.
        if (value.size() != fields.size())
            return runtime_error("invalid length " + std::to_string(value.size()) + ", expected struct " +
                                 std::string(record_name) + " with " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!value[i].is_null()) record.fields_[i].second = &value[i];
        return record;
    }
    if (!value.is_object()) return invalid_type(value, "struct " + std::string(record_name));

    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : static_cast<const ObjectMembers&>(value.get_ref<const Json::object_t&>())) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Members whose names are not listed are skipped without error.
            if (member.first != fields[i]) continue;
            // Only a repeat of a listed field fails; repeats of unlisted keys pass.
            if (seen[i]) return runtime_error("duplicate field `" + member.first + "`");
            seen[i] = true;
            if (!member.second.is_null()) record.fields_[i].second = &member.second;
            break;
        }
    }
    return record;
}

// Returns null both for an absent or null field and for a name that was never listed.
const Json* JsonRecord::get(std::string_view name) const {
    for (const auto& field : fields_)
        if (field.first == name) return field.second;
    return nullptr;
}

namespace {

template <class T, class Read>
Result<std::optional<T>> read_optional(const Json* value, Read read) {
    // An absent field succeeds with an empty optional; only a present value of the wrong type
    // fails.
    if (!value) return std::optional<T>();
    auto got = read(*value);
    if (!got) return std::move(got).error();
    return std::optional<T>(std::move(got).value());
}

Result<std::string> as_text(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> as_bool(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

Result<std::int64_t> as_int64(const Json& v) {
    // nlohmann's is_number_integer is also true for unsigned values, hence the extra test.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 converts; 9223372036854775808 fails with "expected i64".
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        return runtime_error("invalid value: integer `" + v.dump() + "`, expected i64");
    }
    return invalid_type(v, "i64");
}

Result<std::uint64_t> as_uint64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // -1 fails with "invalid value: integer `-1`, expected u64".
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return runtime_error("invalid value: integer `" + v.dump() + "`, expected u64");
    }
    return invalid_type(v, "u64");
}

Result<double> as_number(const Json& v) {
    // Integers are accepted too and converted to double.
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
}

}  // namespace

Result<std::string> JsonRecord::text(std::string_view name) const {
    const Json* v = get(name);
    // A null member counts as missing here, since read() leaves nulls absent.
    if (!v) return runtime_error("missing field `" + std::string(name) + "`");
    return as_text(*v);
}

Result<std::optional<std::string>> JsonRecord::optional_text(std::string_view name) const {
    return read_optional<std::string>(get(name), as_text);
}

Result<bool> JsonRecord::boolean(std::string_view name) const {
    const Json* v = get(name);
    if (!v) return runtime_error("missing field `" + std::string(name) + "`");
    return as_bool(*v);
}

Result<std::optional<bool>> JsonRecord::optional_boolean(std::string_view name) const {
    return read_optional<bool>(get(name), as_bool);
}

Result<std::optional<std::int64_t>> JsonRecord::optional_int64(std::string_view name) const {
    return read_optional<std::int64_t>(get(name), as_int64);
}

Result<std::optional<std::uint64_t>> JsonRecord::optional_uint64(std::string_view name) const {
    return read_optional<std::uint64_t>(get(name), as_uint64);
}

Result<std::optional<double>> JsonRecord::optional_number(std::string_view name) const {
    return read_optional<double>(get(name), as_number);
}

Result<const Json*> JsonRecord::array(std::string_view name) const {
    const Json* v = get(name);
    if (!v) return runtime_error("missing field `" + std::string(name) + "`");
    if (!v->is_array()) return invalid_type(*v, "a sequence");
    return v;
}

Result<const Json*> JsonRecord::optional_array(std::string_view name) const {
    const Json* v = get(name);
    // An absent field succeeds with a null pointer, which callers must check before use.
    if (!v) return static_cast<const Json*>(nullptr);
    if (!v->is_array()) return invalid_type(*v, "a sequence");
    return v;
}

Result<const Json*> JsonRecord::object(std::string_view name) const {
    const Json* v = get(name);
    if (!v) return runtime_error("missing field `" + std::string(name) + "`");
    // Unlike optional_array, a missing field here is an error.
    if (!v->is_object()) return invalid_type(*v, "a map");
    return v;
}

}  // namespace qz
