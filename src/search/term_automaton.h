// Every identifier term of one query in one automaton (Aho-Corasick over
// bytes), so that a passage is read once however many terms a pasted query
// holds: the lexical coverage and the snippet position then cost time linear
// in the passage text plus the terms it actually holds.
//
// Built once per search and only read afterwards; a const automaton may be
// shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

class TermAutomaton {
public:
    using Node = std::uint32_t;
    static constexpr Node kRoot = 0;
    static constexpr Node kNone = UINT32_MAX;
    static constexpr std::int32_t kNoTerm = -1;

    // Terms may repeat and may be empty; each keeps its own index.
    explicit TermAutomaton(const std::vector<std::string>& terms);

    std::size_t term_count() const { return terms_.size(); }
    const std::vector<std::string>& terms() const { return terms_; }
    // True when one of the terms is the empty text.
    bool has_empty_term() const { return first_term_[kRoot] != kNoTerm; }

    // The node reached from `node` by reading `byte`, following failure
    // links: the longest suffix of what was read that begins some term.
    Node step(Node node, unsigned char byte) const;
    // Bytes read from the root to reach `node` along its own path.
    std::size_t depth(Node node) const { return depth_[node]; }
    // The node of the longest non-empty term that ends where `node` stands,
    // or kNone; then, from such a term node, the next shorter one.
    Node longest_match(Node node) const { return match_[node]; }
    Node shorter_match(Node term_node) const { return match_[fail_[term_node]]; }
    // The lowest index of a term spelled by `node`, or kNoTerm; then the next
    // index of the same text.
    std::int32_t first_term(Node node) const { return first_term_[node]; }
    std::int32_t next_same_term(std::int32_t term) const { return next_same_[static_cast<std::size_t>(term)]; }
    std::size_t node_count() const { return depth_.size(); }
    // Bytes of the longest term.
    std::size_t longest_term() const { return longest_term_; }

    // The smallest byte offset of `text` at which a non-empty term begins;
    // none when no term occurs.
    std::optional<std::size_t> earliest(std::string_view text) const;

private:
    Node child(Node node, unsigned char byte) const;

    std::vector<std::string> terms_;
    std::size_t longest_term_ = 0;
    // Children as sibling lists, sorted by nothing; the root's in a table.
    // A small automaton (a typed query's) also gets every transition in a
    // table, so that reading a byte is one look-up.
    static constexpr std::size_t kMostTableNodes = 1024;
    std::vector<Node> transitions_;
    std::vector<Node> first_child_, next_sibling_;
    std::vector<unsigned char> label_;
    Node root_children_[256];
    std::vector<Node> fail_, match_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::int32_t> first_term_, next_same_;
};

}  // namespace qz
