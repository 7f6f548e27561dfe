#include "search/hybrid_score.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "search/query_text.h"

namespace qz {
namespace {

// Little-endian 32-bit floats, whatever the host's byte order.
std::vector<float> decode_embedding(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> vector(bytes.size() / 4);
    for (std::size_t k = 0; k < vector.size(); ++k) {
        const std::uint8_t* b = bytes.data() + 4 * k;
        const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                   std::uint32_t{b[3]} << 24;
        vector[k] = std::bit_cast<float>(bits);
    }
    return vector;
}

double similarity(const std::vector<float>& passage, const std::vector<float>& query) {
    if (passage.size() != query.size()) return 0.0;
    float sum = 0.0f;
    for (std::size_t k = 0; k < passage.size(); ++k) {
        const float product = passage[k] * query[k];
        sum += product;
    }
    return static_cast<double>(sum);
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Parts of the term between its joiners, of at least 2 characters.
std::vector<std::string_view> term_pieces(std::string_view term) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= term.size(); ++i) {
        if (i < term.size() && !is_joiner(static_cast<unsigned char>(term[i]))) continue;
        const std::string_view piece = term.substr(start, i - start);
        if (count_chars(piece) >= 2) pieces.push_back(piece);
        start = i + 1;
    }
    return pieces;
}

// The words of the normalised lexical text, computed only when a term needs
// them: normalising a whole passage is the costly part of the lexical step.
class LexicalText {
public:
    explicit LexicalText(std::string text) : text_(std::move(text)), tokens_(lexical_tokens(text_)) {}

    const std::vector<std::string>& tokens() const { return tokens_; }
    const std::vector<std::string_view>& words() {
        if (!normalized_) {
            normalized_ = normalize_text(text_);
            words_ = split_blanks(*normalized_);
        }
        return words_;
    }

private:
    std::string text_;
    std::vector<std::string> tokens_;
    std::optional<std::string> normalized_;
    std::vector<std::string_view> words_;
};

double term_credit(const std::string& term, LexicalText& text) {
    const auto& tokens = text.tokens();
    if (std::find(tokens.begin(), tokens.end(), term) != tokens.end()) return kCreditEqualToken;
    if (std::any_of(tokens.begin(), tokens.end(),
                    [&](const std::string& token) { return token.find(term) != std::string::npos; }))
        return kCreditContainingToken;
    const auto pieces = term_pieces(term);
    if (pieces.empty()) return 0.0;
    const auto& words = text.words();
    if (words.empty()) return 0.0;
    const bool all_words = std::all_of(pieces.begin(), pieces.end(), [&](std::string_view piece) {
        return std::find(words.begin(), words.end(), piece) != words.end();
    });
    return all_words ? kCreditPiecesAreWords : 0.0;
}

double lexical_coverage(const SearchCandidate& candidate, const std::vector<std::string>& identifier_terms) {
    if (identifier_terms.empty()) return 0.0;
    std::string joined;
    joined.reserve(candidate.result.filename.size() + candidate.result.relative_path.size() +
                   candidate.content.size() + 2);
    joined.append(candidate.result.filename).append(" ").append(candidate.result.relative_path).append(" ");
    joined.append(candidate.content);
    LexicalText text(std::move(joined));
    double credits = 0.0;
    for (const std::string& term : identifier_terms) credits += term_credit(term, text);
    return credits / static_cast<double>(identifier_terms.size());
}

// Maps a double to an integer whose signed order is the IEEE 754 total order.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::vector<std::string> lexical_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string token;
    const auto finish = [&] {
        const std::string_view trimmed = trim_term(token);
        if (!trimmed.empty()) tokens.emplace_back(trimmed);
        token.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_char(text, i);
        if (is_term_character(c))
            append_lower_char(c, token);
        else if (!token.empty())
            finish();
    }
    finish();
    return tokens;
}

std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, const std::vector<std::string>& identifier_terms) {
    if (candidate.embedding.size() % 4 != 0) return std::nullopt;
    const double cosine = similarity(decode_embedding(candidate.embedding), query_vector);
    const auto fts = fts_scores.find(candidate.result.chunk_id);
    const double full_text = fts == fts_scores.end() ? 0.0 : kFullTextWeight * fts->second;
    const double coverage = lexical_coverage(candidate, identifier_terms);

    double raw = (cosine + full_text) + kLexicalWeight * coverage;
    if (!identifier_terms.empty() && coverage <= kNoCoverage) raw = kUncoveredFactor * raw;

    SearchResult result = candidate.result;
    result.rank = raw;
    result.score = raw < 0.0 ? 0.0 : raw > 1.0 ? 1.0 : raw;  // NaN fails both tests and stays NaN
    return result;
}

bool ranks_before(double a, double b) { return total_order_key(a) > total_order_key(b); }

void sort_by_rank(std::vector<SearchResult>& results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const SearchResult& a, const SearchResult& b) { return ranks_before(a.rank, b.rank); });
}

}  // namespace qz
