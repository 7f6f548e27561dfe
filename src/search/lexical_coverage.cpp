#include "search/lexical_coverage.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>

#include "core/unicode_text.h"
#include "search/byte_scan.h"
#include "search/query_text.h"

namespace qz {
namespace {

// A typed query holds a handful of terms; each is searched on its own, so a
// pasted text of many goes through the automaton.
constexpr std::size_t kMostSearchedTerms = 16;
// Distinct words kept with the pieces they make, per search.
constexpr std::size_t kMostCachedSegments = 1 << 16;

bool is_ascii_alphanumeric(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

// An ASCII character that ends a token of term characters.
bool ends_token(unsigned char b) { return b < 0x80 && !kAsciiTermCharacters[b]; }
// An ASCII character that normalize_text turns into a blank.
bool ends_word(unsigned char b) { return b < 0x80 && !is_ascii_alphanumeric(b); }

// Bytes of a lower-cased token that only the same ASCII character makes
// (a letter in either case): digits, joiners and the letters but i and k,
// which U+0130 and KELVIN SIGN lower-case to as well.
bool is_fixed_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || is_joiner(b) || (b >= 'a' && b <= 'z' && b != 'i' && b != 'k');
}

// For each ASCII letter and digit, the lead bytes of the two-byte characters
// (U+0080 to U+07FF) whose normalised text holds it, such as the accented
// letters for their base letter; built once, read by any thread.
const std::array<std::bitset<256>, 128>& two_byte_makers() {
    static const auto makers = [] {
        std::array<std::bitset<256>, 128> table{};
        for (char32_t c = 0x80; c < 0x800; ++c) {
            const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            for (const char b : normalize_text(std::string_view(utf8, 2)))
                if (static_cast<unsigned char>(b) < 0x80) table[static_cast<unsigned char>(b)].set(0xC0 | (c >> 6));
        }
        return table;
    }();
    return makers;
}

// Bytes from the rarest to the commonest in the libraries' texts, as far as
// a guess goes.
constexpr std::string_view kRarestFirst = "qxjkwyz98765431vbhfg02pmducl.stnroiae";

std::size_t rarity(unsigned char b) {
    const std::size_t at = kRarestFirst.find(static_cast<char>(b));
    return at == std::string_view::npos ? kRarestFirst.size() : at;
}

// The bytes of which a word equal to `piece` must hold one: those that begin
// a character whose normalised text holds one chosen character of the piece
// (in ASCII, that character in either case; two-byte ones from the table;
// any longer one). Without an ASCII letter or digit to choose, every byte
// that begins a character other than ASCII.
ByteSet makers_of(std::string_view piece) {
    // The chosen character is the one whose makers are least common: few
    // two-byte ones, none among the accented Latin letters if possible.
    const auto cost = [&](unsigned char b) {
        const std::bitset<256>& leads = two_byte_makers()[b];
        return std::tuple(leads.test(0xC3), leads.count(), rarity(b));
    };
    std::optional<unsigned char> chosen;
    for (const char c : piece) {
        const auto b = static_cast<unsigned char>(c);
        if (is_ascii_alphanumeric(b) && (!chosen || cost(b) < cost(*chosen))) chosen = b;
    }
    ByteSet makers;
    makers.from = 0xC2;
    if (!chosen) return makers;
    makers.bytes[makers.count++] = *chosen;
    if (*chosen >= 'a' && *chosen <= 'z') makers.bytes[makers.count++] = static_cast<unsigned char>(*chosen - 0x20);
    const std::bitset<256>& leads = two_byte_makers()[*chosen];
    if (makers.count + leads.count() > ByteSet::kMostBytes) return makers;
    for (unsigned lead = 0xC2; lead < 0xE0; ++lead)
        if (leads.test(lead)) makers.bytes[makers.count++] = static_cast<unsigned char>(lead);
    makers.from = 0xE0;
    return makers;
}

// A set holding both; when its given bytes would not fit, the range grows
// over the ones that do not.
void add_makers(ByteSet& to, const ByteSet& from) {
    to.from = to.from == 0 ? from.from : std::min(to.from, from.from);
    for (std::size_t k = 0; k < from.count; ++k) {
        const unsigned char b = from.bytes[k];
        if (std::find(to.bytes, to.bytes + to.count, b) != to.bytes + to.count) continue;
        if (to.count < ByteSet::kMostBytes) {
            to.bytes[to.count++] = b;
            continue;
        }
        to.from = std::min<unsigned char>(to.from, std::max<unsigned char>(b, 1));
    }
    // Given bytes the range now covers need no compare of their own.
    to.count = static_cast<std::size_t>(
        std::remove_if(to.bytes, to.bytes + to.count, [&](unsigned char b) { return b >= to.from; }) - to.bytes);
}

// How often a set's bytes can be expected in a text, roughly: a range
// beginning in the two-byte leads is the commonest, then each given byte.
std::size_t makers_cost(const ByteSet& set) {
    std::size_t cost = set.from != 0 && set.from < 0xE0 ? 1000 : 0;
    for (std::size_t k = 0; k < set.count; ++k) cost += set.bytes[k] == 0xC3 ? 100 : 10 + rarity(set.bytes[k]);
    return cost;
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

// Words of normalised text are letters and digits in valid UTF-8, the ASCII
// ones in lower case: a piece holding any other ASCII byte, or ill-formed
// UTF-8, is never one.
bool can_be_word(std::string_view piece) {
    for (const char b : piece) {
        const auto byte = static_cast<unsigned char>(b);
        if (byte < 0x80 && !((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))) return false;
    }
    return is_valid_utf8(piece);
}

// Calls on_piece(number) for each word of normalised text that is a piece.
template <class OnPiece>
void for_each_piece_word(const std::unordered_map<std::string_view, std::uint32_t>& piece_numbers,
                         std::string_view normalized, OnPiece&& on_piece) {
    for (std::size_t start = 0; start < normalized.size();) {
        std::size_t end = normalized.find(' ', start);
        if (end == std::string_view::npos) end = normalized.size();
        const auto it = piece_numbers.find(normalized.substr(start, end - start));
        if (it != piece_numbers.end()) on_piece(it->second);
        start = end + 1;
    }
}

}  // namespace

LexicalCoverage::LexicalCoverage(std::vector<std::string> identifier_terms)
    : terms_(std::move(identifier_terms)), automaton_(terms_) {
    pieces_needed_.assign(terms_.size(), 0);
    pieces_of_term_.resize(terms_.size());
    term_can_take_pieces_.assign(terms_.size(), true);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        for (std::string_view piece : term_pieces(terms_[t])) {
            const auto [it, added] =
                piece_numbers_.try_emplace(piece, static_cast<std::uint32_t>(terms_of_piece_.size()));
            if (added) {
                terms_of_piece_.emplace_back();
                piece_texts_.push_back(piece);
            }
            auto& holders = terms_of_piece_[it->second];
            // A piece that repeats within one term is needed once.
            if (!holders.empty() && holders.back() == t) continue;
            holders.push_back(static_cast<std::uint32_t>(t));
            pieces_of_term_[t].push_back(it->second);
            ++pieces_needed_[t];
            if (!can_be_word(piece)) term_can_take_pieces_[t] = false;
        }
        if (pieces_needed_[t] > 0) ++terms_with_pieces_;
    }

    for (const std::string_view piece : piece_texts_) piece_makers_.push_back(makers_of(piece));

    // A term is searched by its longest run of fixed bytes.
    bool searched = terms_.size() <= kMostSearchedTerms;
    for (std::size_t t = 0; searched && t < terms_.size(); ++t) {
        const std::string_view term = terms_[t];
        const std::string_view run = longest_run(term, is_fixed_byte);
        searched = !run.empty();
        if (!searched) break;
        const auto run_begin = static_cast<std::size_t>(run.data() - term.data());
        anchors_.push_back({run_begin, run_begin + run.size()});
    }
    if (!searched) anchors_.clear();

    // A term's pieces in the order they are looked for: those whose makers
    // are fewest first, so that a round reads as little as it can.
    for (auto& pieces : pieces_of_term_)
        std::stable_sort(pieces.begin(), pieces.end(), [&](std::uint32_t a, std::uint32_t b) {
            return makers_cost(piece_makers_[a]) < makers_cost(piece_makers_[b]);
        });
    for (const std::string_view piece : piece_texts_)
        if (is_ascii(piece) && piece.size() <= kLongestAsciiPiece) piece_lengths_.set(piece.size());

    node_found_.assign(automaton_.node_count(), 0);
    node_equal_.assign(automaton_.node_count(), 0);
    term_credited_.assign(terms_.size(), 0);
    pieces_stamp_.assign(terms_.size(), 0);
    pieces_found_.assign(terms_.size(), 0);
    piece_seen_.assign(terms_of_piece_.size(), 0);
    piece_read_.assign(terms_of_piece_.size(), 0);
}

double LexicalCoverage::operator()(std::string_view filename, std::string_view relative_path,
                                   std::string_view content) {
    if (terms_.empty()) return 0.0;
    if (++passage_ == 0) {
        // The stamps wrapped around: forget every old one.
        for (auto* stamps : {&node_found_, &node_equal_, &term_credited_, &pieces_stamp_, &piece_seen_, &piece_read_})
            std::fill(stamps->begin(), stamps->end(), 0);
        passage_ = 1;
    }
    credits_.clear();

    // The blanks between the three parts end tokens and words, so each part is read on its own.
    const Parts parts = {filename, relative_path, content};
    if (anchors_.empty()) {
        credit_tokens_by_automaton(parts);
        std::size_t credited_with_pieces = 0;
        for (const auto& entry : credits_)
            if (pieces_needed_[entry.first] > 0) ++credited_with_pieces;
        if (credited_with_pieces < terms_with_pieces_) credit_pieces_of_normalized_text(parts);
    } else {
        credit_tokens_around_anchors(parts);
        credit_pieces_by_words(parts);
    }

    // Adding the credits in term order gives the very sum of the definition;
    // the terms without credit add zeros, which change nothing.
    std::sort(credits_.begin(), credits_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double credits = 0.0;
    for (const auto& entry : credits_) credits += entry.second;
    return credits / static_cast<double>(terms_.size());
}

void LexicalCoverage::credit(std::uint32_t term, double value) {
    credits_.emplace_back(term, value);
    term_credited_[term] = passage_;
}

void LexicalCoverage::credit_tokens_by_automaton(const Parts& parts) {
    any_token_ = false;
    found_nodes_.clear();
    for (const std::string_view part : parts)
        for_each_term_token(part, token_, [&](std::string_view token) {
            any_token_ = true;
            match_token(token);
        });

    const auto credit_all = [&](std::int32_t first, double value) {
        for (std::int32_t t = first; t != TermAutomaton::kNoTerm; t = automaton_.next_same_term(t))
            credit(static_cast<std::uint32_t>(t), value);
    };
    for (const TermAutomaton::Node node : found_nodes_)
        credit_all(automaton_.first_term(node), node_equal_[node] == passage_ ? kCreditEqualToken : kCreditContainingToken);
    // Every token contains the empty text.
    if (any_token_ && automaton_.has_empty_term()) credit_all(automaton_.first_term(TermAutomaton::kRoot), kCreditContainingToken);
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

void LexicalCoverage::credit_tokens_around_anchors(const Parts& parts) {
    for (std::uint32_t t = 0; t < terms_.size(); ++t) {
        const std::string_view term = terms_[t];
        const std::string_view run = term.substr(anchors_[t].run_begin, anchors_[t].run_end - anchors_[t].run_begin);
        const BytePair pair = folded_pair(run);
        double best = 0.0;
        for (const std::string_view part : parts) {
            // Every token holding the term holds its fixed bytes as bytes of
            // the text, one character each, letters in either case.
            std::size_t done = 0;  // the tokens before this byte are read
            const bool equal = scan_byte_pairs(part, pair, [&](std::size_t at) {
                if (at < done || !fits_folded(part, at, run)) return false;
                std::size_t begin = at, end = at + run.size();
                while (begin > 0 && !ends_token(static_cast<unsigned char>(part[begin - 1]))) --begin;
                while (end < part.size() && !ends_token(static_cast<unsigned char>(part[end]))) ++end;
                for_each_term_token(part.substr(begin, end - begin), token_, [&](std::string_view token) {
                    if (token == term)
                        best = kCreditEqualToken;
                    else if (best < kCreditContainingToken && token.find(term) != std::string_view::npos)
                        best = kCreditContainingToken;
                });
                done = end;
                return best == kCreditEqualToken;
            });
            if (equal) break;
        }
        if (best > 0.0) credit(t, best);
    }
}

void LexicalCoverage::piece_found(std::uint32_t piece) {
    if (piece_seen_[piece] == passage_) return;
    piece_seen_[piece] = passage_;
    for (const std::uint32_t t : terms_of_piece_[piece]) {
        if (term_credited_[t] == passage_) continue;
        if (pieces_stamp_[t] != passage_) {
            pieces_stamp_[t] = passage_;
            pieces_found_[t] = 0;
        }
        if (++pieces_found_[t] == pieces_needed_[t]) credit(t, kCreditPiecesAreWords);
    }
}

void LexicalCoverage::credit_pieces_of_normalized_text(const Parts& parts) {
    std::string joined;
    joined.reserve(parts[0].size() + parts[1].size() + parts[2].size() + 2);
    joined.append(parts[0]).append(" ").append(parts[1]).append(" ").append(parts[2]);
    for_each_piece_word(piece_numbers_, normalize_text(joined), [&](std::uint32_t piece) { piece_found(piece); });
}

// The lexical text's words are those of its parts (the blanks between them
// part words), and a part's are those of its stretches between ASCII
// characters other than letters and digits: normalize_text makes each such
// character a blank, and the decomposition and the reordering of marks never
// reach across one. A stretch of ASCII letters and digits is its own word,
// lower-cased; a stretch holding other characters is normalised on its own.
void LexicalCoverage::credit_pieces_by_words(const Parts& parts) {
    // In rounds: each term still to settle has a first piece not found yet;
    // the words that may make one of those pieces are read, until they all
    // are found, or to the end, and then a piece not found is missing.
    pending_.clear();
    for (std::uint32_t t = 0; t < terms_.size(); ++t)
        if (term_credited_[t] != passage_ && pieces_needed_[t] > 0 && term_can_take_pieces_[t]) pending_.push_back(t);
    while (!pending_.empty()) {
        ByteSet makers;
        blocked_.clear();
        blocking_.clear();
        for (const std::uint32_t t : pending_) {
            if (term_credited_[t] == passage_) continue;
            const auto piece = std::find_if(pieces_of_term_[t].begin(), pieces_of_term_[t].end(),
                                            [&](std::uint32_t p) { return piece_seen_[p] != passage_; });
            // A piece read for and not found leaves the term without this credit.
            if (piece == pieces_of_term_[t].end() || piece_read_[*piece] == passage_) continue;
            blocked_.push_back(t);
            blocking_.push_back(*piece);
            add_makers(makers, piece_makers_[*piece]);
        }
        if (blocked_.empty()) return;
        if (read_words(parts, makers))
            for (const std::uint32_t piece : blocking_) piece_read_[piece] = passage_;
        pending_.swap(blocked_);
    }
}

bool LexicalCoverage::read_words(const Parts& parts, const ByteSet& makers) {
    const auto all_found = [&] {
        return std::all_of(blocking_.begin(), blocking_.end(), [&](std::uint32_t p) { return piece_seen_[p] == passage_; });
    };
    for (const std::string_view part : parts) {
        bool found = false;
        scan_byte_set(part, makers, [&](std::size_t at) {
            // A set whose range grew down into ASCII holds separators too. A
            // separator belongs to no word: widened over its neighbours it
            // would join two words into one and skip the second unread.
            if (ends_word(static_cast<unsigned char>(part[at]))) return at + 1;
            std::size_t begin = at, end = at + 1;
            while (begin > 0 && !ends_word(static_cast<unsigned char>(part[begin - 1]))) --begin;
            while (end < part.size() && !ends_word(static_cast<unsigned char>(part[end]))) ++end;
            const std::string_view segment = part.substr(begin, end - begin);
            if (is_ascii(segment)) {
                // A stretch of ASCII letters and digits is one word, lower-cased.
                if (segment.size() <= kLongestAsciiPiece && !piece_lengths_.test(segment.size())) return end;
                word_.assign(segment);
                for (char& b : word_) b = ascii_lower(b);
                if (const auto it = piece_numbers_.find(word_); it != piece_numbers_.end()) piece_found(it->second);
            } else {
                for (const std::uint32_t piece : pieces_of_segment(segment)) piece_found(piece);
            }
            found = all_found();
            return found ? part.size() : end;
        });
        if (found) return false;
    }
    return true;
}

const std::vector<std::uint32_t>& LexicalCoverage::pieces_of_segment(std::string_view segment) {
    if (const auto it = segment_pieces_.find(segment); it != segment_pieces_.end()) return it->second;
    std::vector<std::uint32_t> pieces;
    for_each_piece_word(piece_numbers_, normalize_text(segment), [&](std::uint32_t piece) { pieces.push_back(piece); });
    if (segment_pieces_.size() >= kMostCachedSegments) {
        uncached_pieces_ = std::move(pieces);
        return uncached_pieces_;
    }
    return segment_pieces_.emplace(std::string(segment), std::move(pieces)).first->second;
}

}  // namespace qz
