/*
 * Turns locale names into Tesseract language codes and builds the user's ordered list of codes.
 * Each source is trimmed and lowercased first. Special cases come next, then a two-letter table,
 * and a three-letter name passes through unchanged. ocr_language_preferences collects names from
 * the locale variables, converts each one, and drops unknown names and duplicates. ocr_page_text
 * joins a page's recognised lines.
 */
#include "platform/ocr_engine.h"

#include <algorithm>

#include "core/unicode_text.h"

namespace qz {

// For example, "sr_RS.UTF-8@latin" is cut to "sr_RS", lowered to "sr_rs", and split into language
// "sr" and territory "rs". The "@latin" check against the uncut name then gives "srp_latn".
std::string tesseract_language_code(std::string_view locale_name) {
    // "ll_CC.codeset@modifier": the language, and the territory where the
    // script depends on it.
    const std::size_t end = locale_name.find_first_of(".@");
    // With no '.' or '@', `end` is npos and the whole name is kept.
    const std::string name = ascii_lower_text(locale_name.substr(0, end));
    const std::size_t sep = name.find_first_of("_-");
    const std::string language = name.substr(0, sep);
    const std::string territory = sep == std::string::npos ? std::string() : name.substr(sep + 1);
    // "C.UTF-8" lowers to "c" and so also gives English.
    if (language == "c" || language == "posix") return "eng";
    // "zh" with no territory, or with "cn" or "sg", gives simplified Chinese.
    if (language == "zh") return territory == "tw" || territory == "hk" || territory == "mo" ? "chi_tra" : "chi_sim";
    // The search runs on the original name, so it matches only the lowercase "@latin".
    if (language == "sr" && locale_name.find("@latin") != std::string_view::npos) return "srp_latn";
    static constexpr struct {
        std::string_view iso;
        std::string_view tesseract;
    } kCodes[] = {
        {"af", "afr"}, {"am", "amh"}, {"ar", "ara"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
        {"bn", "ben"}, {"bs", "bos"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"},
        {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"},
        {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"},
        {"gu", "guj"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"hy", "hye"},
        {"id", "ind"}, {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"}, {"ka", "kat"}, {"kk", "kaz"},
        {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"mk", "mkd"},
        {"ml", "mal"}, {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"}, {"nb", "nor"}, {"ne", "nep"},
        {"nl", "nld"}, {"nn", "nor"}, {"no", "nor"}, {"pa", "pan"}, {"pl", "pol"}, {"pt", "por"},
        {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"},
        {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"th", "tha"}, {"tl", "tgl"},
        {"tr", "tur"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"},
    };
    // A linear scan of the table. "nb", "nn" and "no" all give "nor"; the repeats are removed by
    // the caller's de-duplication.
    for (const auto& code : kCodes) {
        if (language == code.iso) return std::string(code.tesseract);
    }
    // Three-letter ISO 639-2 names ("fil", "ast") are Tesseract's own codes
    // for most languages; whether the data exists is checked by the caller.
    if (language.size() == 3 && std::all_of(language.begin(), language.end(),
                                            [](char c) { return c >= 'a' && c <= 'z'; })) {
        // For example, "fil_PH" gives "fil". Anything else, such as "x", an empty name or "en1",
        // gives empty.
        return language;
    }
    return {};
}

std::vector<std::string> ocr_language_preferences(std::string_view language, std::string_view lc_all,
                                                  std::string_view lc_messages, std::string_view lang) {
    std::vector<std::string> names;
    // Splits the LANGUAGE value on ':', for example "it:en". The first pass has start 0 and colon
    // 2, giving "it". The second has start 3 and colon 5 (clamped to the size), giving "en". Then
    // start is 6 and the loop ends. Empty entries, as in "it::en" or an empty value, are skipped
    // because the test needs colon > start.
    for (std::size_t start = 0; start <= language.size();) {
        const std::size_t colon = std::min(language.find(':', start), language.size());
        if (colon > start) names.emplace_back(language.substr(start, colon - start));
        start = colon + 1;
    }
    // The locale categories override each other; only the effective one counts.
    for (const std::string_view value : {lc_all, lc_messages, lang}) {
        if (!value.empty()) {
            names.emplace_back(value);
            break;
        }
    }
    // "C" is added only when no name came from anywhere. Names that are all unknown, such as
    // LANG="xx_YY", still leave `codes` empty.
    if (names.empty()) names.emplace_back("C");

    std::vector<std::string> codes;
    for (const std::string& name : names) {
        std::string code = tesseract_language_code(name);
        // Only the first occurrence of a code is kept, so the order of preference survives;
        // unknown names are dropped.
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) {
            codes.push_back(std::move(code));
        }
    }
    return codes;
}

std::string ocr_page_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        std::string collapsed = collapse_whitespace(line);
        // A line that collapses to nothing adds no separator, and the text never ends with a
        // newline.
        if (collapsed.empty()) continue;
        if (!text.empty()) text.push_back('\n');
        text.append(collapsed);
    }
    return text;
}

}  // namespace qz
