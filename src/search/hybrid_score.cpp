#include "search/hybrid_score.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "core/unicode_text.h"
#include "search/query_text.h"

namespace qz {
namespace {

// The dot product with the little-endian 32-bit floats of the stored bytes,
// whatever the host's byte order: products and sum in single precision, in
// element order. A vector of another length gives 0.
double similarity(const std::vector<std::uint8_t>& bytes, const std::vector<float>& query) {
    if (bytes.size() / 4 != query.size()) return 0.0;
    float sum = 0.0f;
    for (std::size_t k = 0; k < query.size(); ++k) {
        const std::uint8_t* b = bytes.data() + 4 * k;
        const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                   std::uint32_t{b[3]} << 24;
        const float product = std::bit_cast<float>(bits) * query[k];
        sum += product;
    }
    return static_cast<double>(sum);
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

// Maps a double to an integer whose signed order is the IEEE 754 total order.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

LexicalCoverage::LexicalCoverage(std::vector<std::string> identifier_terms)
    : terms_(std::move(identifier_terms)), automaton_(terms_) {
    pieces_needed_.assign(terms_.size(), 0);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        for (std::string_view piece : term_pieces(terms_[t])) {
            const auto [it, added] =
                piece_numbers_.try_emplace(piece, static_cast<std::uint32_t>(terms_of_piece_.size()));
            if (added) terms_of_piece_.emplace_back();
            auto& holders = terms_of_piece_[it->second];
            // A piece that repeats within one term is needed once.
            if (!holders.empty() && holders.back() == t) continue;
            holders.push_back(static_cast<std::uint32_t>(t));
            ++pieces_needed_[t];
        }
        if (pieces_needed_[t] > 0) ++terms_with_pieces_;
    }
    node_found_.assign(automaton_.node_count(), 0);
    node_equal_.assign(automaton_.node_count(), 0);
    term_credited_.assign(terms_.size(), 0);
    pieces_stamp_.assign(terms_.size(), 0);
    pieces_found_.assign(terms_.size(), 0);
    piece_seen_.assign(terms_of_piece_.size(), 0);
}

double LexicalCoverage::operator()(std::string_view filename, std::string_view relative_path,
                                   std::string_view content) {
    if (terms_.empty()) return 0.0;
    if (++passage_ == 0) {
        // The stamps wrapped around: forget every old one.
        for (auto* stamps : {&node_found_, &node_equal_, &term_credited_, &pieces_stamp_, &piece_seen_})
            std::fill(stamps->begin(), stamps->end(), 0);
        passage_ = 1;
    }
    any_token_ = false;
    found_nodes_.clear();
    credits_.clear();

    // The blanks between the three parts end tokens, so each part is read on its own.
    for (const std::string_view part : {filename, relative_path, content})
        for_each_term_token(part, token_, [&](std::string_view token) {
            any_token_ = true;
            match_token(token);
        });

    const auto credit = [&](std::int32_t first, double value) {
        for (std::int32_t t = first; t != TermAutomaton::kNoTerm; t = automaton_.next_same_term(t)) {
            credits_.emplace_back(static_cast<std::uint32_t>(t), value);
            term_credited_[static_cast<std::size_t>(t)] = passage_;
        }
    };
    for (const TermAutomaton::Node node : found_nodes_)
        credit(automaton_.first_term(node), node_equal_[node] == passage_ ? kCreditEqualToken : kCreditContainingToken);
    // Every token contains the empty text.
    if (any_token_ && automaton_.has_empty_term())
        credit(automaton_.first_term(TermAutomaton::kRoot), kCreditContainingToken);

    std::size_t credited_with_pieces = 0;
    for (const auto& entry : credits_)
        if (pieces_needed_[entry.first] > 0) ++credited_with_pieces;
    if (credited_with_pieces < terms_with_pieces_) credit_pieces(filename, relative_path, content);

    // Adding the credits in term order gives the very sum of the definition;
    // the terms without credit add zeros, which change nothing.
    std::sort(credits_.begin(), credits_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double credits = 0.0;
    for (const auto& entry : credits_) credits += entry.second;
    return credits / static_cast<double>(terms_.size());
}

void LexicalCoverage::match_token(std::string_view token) {
    TermAutomaton::Node node = TermAutomaton::kRoot;
    for (const char c : token) {
        node = automaton_.step(node, static_cast<unsigned char>(c));
        // A term found once has had every shorter term ending inside it
        // found with it, so the walk stops at the first one already found.
        for (TermAutomaton::Node m = automaton_.longest_match(node);
             m != TermAutomaton::kNone && node_found_[m] != passage_; m = automaton_.shorter_match(m)) {
            node_found_[m] = passage_;
            found_nodes_.push_back(m);
        }
    }
    if (automaton_.depth(node) == token.size() && automaton_.first_term(node) != TermAutomaton::kNoTerm)
        node_equal_[node] = passage_;
}

void LexicalCoverage::credit_pieces(std::string_view filename, std::string_view relative_path,
                                    std::string_view content) {
    std::string joined;
    joined.reserve(filename.size() + relative_path.size() + content.size() + 2);
    joined.append(filename).append(" ").append(relative_path).append(" ").append(content);
    const std::string normalized = normalize_text(joined);
    std::size_t start = 0;
    while (start < normalized.size()) {
        std::size_t end = normalized.find(' ', start);
        if (end == std::string::npos) end = normalized.size();
        const auto it = piece_numbers_.find(std::string_view(normalized).substr(start, end - start));
        start = end + 1;
        if (it == piece_numbers_.end() || piece_seen_[it->second] == passage_) continue;
        piece_seen_[it->second] = passage_;
        for (const std::uint32_t t : terms_of_piece_[it->second]) {
            if (term_credited_[t] == passage_) continue;
            if (pieces_stamp_[t] != passage_) {
                pieces_stamp_[t] = passage_;
                pieces_found_[t] = 0;
            }
            if (++pieces_found_[t] == pieces_needed_[t]) credits_.emplace_back(t, kCreditPiecesAreWords);
        }
    }
}

std::vector<std::string> lexical_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string token;
    for_each_term_token(text, token, [&](std::string_view trimmed) { tokens.emplace_back(trimmed); });
    return tokens;
}

std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, LexicalCoverage& coverage) {
    if (candidate.embedding.size() % 4 != 0) return std::nullopt;
    const double cosine = similarity(candidate.embedding, query_vector);
    const auto fts = fts_scores.find(candidate.result.chunk_id);
    const double full_text = fts == fts_scores.end() ? 0.0 : kFullTextWeight * fts->second;
    const double lexical =
        coverage(candidate.result.filename, candidate.result.relative_path, candidate.content);

    double raw = (cosine + full_text) + kLexicalWeight * lexical;
    if (!coverage.terms().empty() && lexical <= kNoCoverage) raw = kUncoveredFactor * raw;

    SearchResult result = candidate.result;
    result.rank = raw;
    result.score = raw < 0.0 ? 0.0 : raw > 1.0 ? 1.0 : raw;  // NaN fails both tests and stays NaN
    return result;
}

std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, const std::vector<std::string>& identifier_terms) {
    LexicalCoverage coverage(identifier_terms);
    return hybrid_score(candidate, query_vector, fts_scores, coverage);
}

bool ranks_before(double a, double b) { return total_order_key(a) > total_order_key(b); }

void sort_by_rank(std::vector<SearchResult>& results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const SearchResult& a, const SearchResult& b) { return ranks_before(a.rank, b.rank); });
}

}  // namespace qz
