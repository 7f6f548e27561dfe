/*
 * Builds the special tokens that wrap a text's own token ids and applies them to each encoding.
 * read_post_processor turns a RobertaProcessing or TemplateProcessing object into a list of
 * template pieces, each either the content slot or a fixed run of special ids with a type id, and
 * totals those ids in special_count. apply then walks that list once per text. A null
 * post-processor leaves the template empty, so apply passes the content through with type 0.
 */
#include "embedding/tokenizer_post_processors.h"

#include <string>
#include <utility>

namespace qz::tokenization {

// Taking content by value lets the empty-template branch move it in without copying. The template
// branch appends to encoding's vectors, so encoding is expected to arrive empty. Example: the
// Roberta template [cls, A, sep] with content [5, 6] gives ids [cls, 5, 6, sep] and type ids [0,
// 0, 0, 0].
void PostProcessor::apply(std::vector<std::int64_t> content, Encoding& encoding) const {
    if (single_template.empty()) {
        encoding.ids = std::move(content);
        encoding.type_ids.assign(encoding.ids.size(), 0);
    } else {
        for (const TemplatePiece& piece : single_template) {
            // A Sequence piece has no ids of its own and stands for the content. Every id a piece
            // contributes gets that piece's type id.
            const auto& ids = piece.is_sequence ? content : piece.ids;
            encoding.ids.insert(encoding.ids.end(), ids.begin(), ids.end());
            encoding.type_ids.insert(encoding.type_ids.end(), ids.size(), piece.type_id);
        }
    }
}

Status read_post_processor(const JsonValue& json, PostProcessor& processor) {
    if (json.is_null()) return ok_status();
    auto type = type_of(json, "post_processor");
    if (!type) return std::move(type).error();
    // Only the integer at index 1 of each [token, id] pair is used. The resulting template is
    // fixed as cls, content, sep, all of type 0.
    if (*type == "RobertaProcessing") {
        std::vector<TemplatePiece> pieces_out;
        for (const char* key : {"cls", "sep"}) {
            const JsonValue* pair = member(json, key);
            if (pair == nullptr || !pair->is_array() || pair->size() != 2 || !(*pair)[1].is_number_integer()) {
                return bad_file(std::string("RobertaProcessing has no [token, id] \"") + key + "\"");
            }
            pieces_out.push_back(TemplatePiece{false, {(*pair)[1].get<std::int64_t>()}, 0});
        }
        // pieces_out[0] is cls and pieces_out[1] is sep, because the loop above reads the keys in
        // that order.
        processor.single_template = {pieces_out[0], TemplatePiece{true, {}, 0}, pieces_out[1]};
    } else if (*type == "TemplateProcessing") {
        const JsonValue* single = member(json, "single");
        if (single == nullptr || !single->is_array()) return bad_file("TemplateProcessing has no \"single\" template");
        const JsonValue* specials = member(json, "special_tokens");
        bool has_sequence = false;
        // An item holding both keys is taken as a Sequence, because that key is checked first.
        for (const JsonValue& item : *single) {
            const JsonValue* special = member(item, "SpecialToken");
            const JsonValue* sequence = member(item, "Sequence");
            if (sequence != nullptr) {
                const JsonValue* id = member(*sequence, "id");
                // The single template describes one text, so any sequence id other than "A" is
                // rejected.
                if (id == nullptr || !id->is_string() || id->get<std::string>() != "A") {
                    return bad_file("the single template may only hold the sequence \"A\"");
                }
                const JsonValue* type_id = member(*sequence, "type_id");
                processor.single_template.push_back(
                    TemplatePiece{true, {}, type_id != nullptr && type_id->is_number_integer() ? type_id->get<std::int64_t>() : 0});
                has_sequence = true;
            } else if (special != nullptr) {
                const JsonValue* name = member(*special, "id");
                if (name == nullptr || !name->is_string()) return bad_file("template SpecialToken has no \"id\"");
                const auto& key = name->get_ref<const std::string&>();
                const JsonValue* type_id = member(*special, "type_id");
                TemplatePiece piece{false, {}, type_id != nullptr && type_id->is_number_integer() ? type_id->get<std::int64_t>() : 0};
                // A special token's ids are looked up under its name in special_tokens. One named
                // token may expand to several ids.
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
                processor.single_template.push_back(std::move(piece));
            } else {
                return bad_file("template item is neither SpecialToken nor Sequence");
            }
        }
        // Without a sequence piece, apply would drop the text's own tokens entirely.
        if (!has_sequence) return bad_file("the single template has no sequence \"A\"");
    } else {
        return unsupported("post_processor", *type);
    }
    // Sequence pieces hold no ids, so they add nothing to this sum. For the Roberta template the
    // sum is 2. TemplateProcessing appends with push_back and this line adds with +=, so a fresh
    // processor is expected.
    for (const TemplatePiece& piece : processor.single_template) processor.special_count += piece.ids.size();
    return ok_status();
}

}  // namespace qz::tokenization
