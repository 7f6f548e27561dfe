// The lexical coverage of the hybrid score: how far a passage's file name,
// relative path and text cover the identifier terms of one query.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/byte_scan.h"
#include "search/term_automaton.h"

namespace qz {

inline constexpr double kCreditEqualToken = 1.0;
inline constexpr double kCreditContainingToken = 0.85;
inline constexpr double kCreditPiecesAreWords = 0.6;

// The identifier terms of one query, prepared for the coverage of many
// passages. Each term earns 1.0 when a token of the lexical text equals it,
// 0.85 when a token contains it, 0.6 when every piece of it (the parts
// between its joiners, of at least 2 characters) is a word of the normalised
// lexical text, else 0.
//
// A typed query's few terms are found by search rather than by reading
// every token: the bytes of a lower-cased token that are ASCII digits,
// joiners or letters other than i and k come from the same bytes of the
// text (a letter in either case), so a term is looked for by its longest run
// of them, 16 bytes at a time, and only the tokens around a hit are
// lower-cased and compared. A term no token covers has its pieces read for
// in rounds, one pass a round over the bytes that can make a missing piece;
// only the words around a hit are looked at, ASCII ones as they are, the
// others normalised, each distinct one once per search. Many terms (a pasted
// text), or a term without such a byte, go through one automaton instead: a
// passage then costs one tokenisation, one normalisation when a term is left
// uncredited by the tokens, and work in proportion to the terms it holds.
//
// Keeps scratch space between calls: one per search, used by one thread.
class LexicalCoverage {
public:
    explicit LexicalCoverage(std::vector<std::string> identifier_terms);
    LexicalCoverage(const LexicalCoverage&) = delete;
    LexicalCoverage& operator=(const LexicalCoverage&) = delete;

    const std::vector<std::string>& terms() const { return terms_; }
    const TermAutomaton& automaton() const { return automaton_; }

    // The coverage l of the lexical text "<filename> <relative_path> <content>":
    // each term's credit (1.0, 0.85, 0.6 or 0) summed in term order, divided by
    // the number of terms; 0 without terms.
    double operator()(std::string_view filename, std::string_view relative_path, std::string_view content);

private:
    using Parts = std::string_view[3];

    void credit(std::uint32_t term, double value);
    void credit_tokens_by_automaton(const Parts& parts);
    void match_token(std::string_view token);
    void credit_tokens_around_anchors(const Parts& parts);
    void credit_pieces_of_normalized_text(const Parts& parts);
    void credit_pieces_by_words(const Parts& parts);
    bool read_words(const Parts& parts, const ByteSet& makers);
    const std::vector<std::uint32_t>& pieces_of_segment(std::string_view segment);
    void piece_found(std::uint32_t piece);

    std::vector<std::string> terms_;
    TermAutomaton automaton_;
    // Piece text (viewing into terms_) to its number, the distinct terms
    // holding each piece, the distinct pieces of each term and their number.
    std::unordered_map<std::string_view, std::uint32_t> piece_numbers_;
    std::vector<std::string_view> piece_texts_;
    std::vector<std::vector<std::uint32_t>> terms_of_piece_, pieces_of_term_;
    std::vector<std::uint32_t> pieces_needed_;
    std::size_t terms_with_pieces_ = 0;

    // Per term, its longest run of fixed bytes (ASCII digits, joiners and
    // letters no other character lower-cases to), by which it is searched;
    // empty when the automaton reads the tokens.
    struct Anchor {
        std::size_t run_begin = 0, run_end = 0;
    };
    std::vector<Anchor> anchors_;
    // The lengths of the ASCII pieces up to 63 bytes, for a quick look at an
    // ASCII word (a longer word is always looked up).
    static constexpr std::size_t kLongestAsciiPiece = 63;
    std::bitset<kLongestAsciiPiece + 1> piece_lengths_;
    std::vector<ByteSet> piece_makers_;
    // False for a term with a piece that no word can equal.
    std::vector<bool> term_can_take_pieces_;

    // Scratch, valid for the passage whose stamp is `passage_`.
    std::uint32_t passage_ = 0;
    bool any_token_ = false;
    std::string token_;
    std::vector<std::uint32_t> node_found_, node_equal_;  // stamps per automaton node
    std::vector<TermAutomaton::Node> found_nodes_;
    std::vector<std::uint32_t> term_credited_, piece_seen_, pieces_stamp_, pieces_found_;
    // Pieces read for in the whole passage, found or not.
    std::vector<std::uint32_t> piece_read_;
    std::string word_;
    std::vector<std::pair<std::uint32_t, double>> credits_;  // term index, credit
    // Terms still to settle; those a round reads for, and their pieces.
    std::vector<std::uint32_t> pending_, blocked_, blocking_;

    // The pieces that each distinct word holding characters other than ASCII
    // makes (its normalised words that are pieces), kept for the search.
    struct SegmentHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::vector<std::uint32_t>, SegmentHash, std::equal_to<>> segment_pieces_;
    std::vector<std::uint32_t> uncached_pieces_;
};

}  // namespace qz
