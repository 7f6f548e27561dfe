#include "search/term_automaton.h"

#include <algorithm>

namespace qz {

TermAutomaton::TermAutomaton(const std::vector<std::string>& terms) : terms_(terms) {
    std::fill(std::begin(root_children_), std::end(root_children_), kNone);
    const auto add_node = [&](std::uint32_t depth) {
        first_child_.push_back(kNone);
        next_sibling_.push_back(kNone);
        label_.push_back(0);
        depth_.push_back(depth);
        first_term_.push_back(kNoTerm);
        return static_cast<Node>(depth_.size() - 1);
    };
    add_node(0);

    // The trie of the terms; repeated texts share their node and are chained
    // in index order.
    std::vector<std::int32_t> last_same;
    next_same_.assign(terms.size(), kNoTerm);
    for (std::size_t t = 0; t < terms.size(); ++t) {
        Node node = kRoot;
        for (const char c : terms[t]) {
            const auto byte = static_cast<unsigned char>(c);
            Node next = child(node, byte);
            if (next == kNone) {
                next = add_node(depth_[node] + 1);
                label_[next] = byte;
                if (node == kRoot) {
                    root_children_[byte] = next;
                } else {
                    next_sibling_[next] = first_child_[node];
                    first_child_[node] = next;
                }
            }
            node = next;
        }
        longest_term_ = std::max(longest_term_, terms[t].size());
        last_same.resize(depth_.size(), kNoTerm);
        const auto index = static_cast<std::int32_t>(t);
        if (first_term_[node] == kNoTerm)
            first_term_[node] = index;
        else
            next_same_[static_cast<std::size_t>(last_same[node])] = index;
        last_same[node] = index;
    }

    // Failure and match links, breadth first so that every link points to a
    // node of smaller depth that is already done.
    fail_.assign(depth_.size(), kRoot);
    match_.assign(depth_.size(), kNone);
    std::vector<Node> queue;
    queue.reserve(depth_.size());
    for (const Node c : root_children_)
        if (c != kNone) queue.push_back(c);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const Node node = queue[head];
        match_[node] = first_term_[node] != kNoTerm ? node : match_[fail_[node]];
        for (Node c = first_child_[node]; c != kNone; c = next_sibling_[c]) {
            fail_[c] = step(fail_[node], label_[c]);
            queue.push_back(c);
        }
    }

    if (depth_.size() <= kMostTableNodes) {
        // A node reads a byte as its failure node does, unless it has a child
        // for it; failure nodes come first in breadth-first order.
        std::vector<Node> table(depth_.size() * 256);
        for (unsigned byte = 0; byte < 256; ++byte)
            table[byte] = root_children_[byte] == kNone ? kRoot : root_children_[byte];
        for (const Node node : queue) {
            Node* row = table.data() + std::size_t{node} * 256;
            std::copy_n(table.data() + std::size_t{fail_[node]} * 256, 256, row);
            for (Node c = first_child_[node]; c != kNone; c = next_sibling_[c]) row[label_[c]] = c;
        }
        transitions_ = std::move(table);
    }
}

TermAutomaton::Node TermAutomaton::child(Node node, unsigned char byte) const {
    if (node == kRoot) return root_children_[byte];
    for (Node c = first_child_[node]; c != kNone; c = next_sibling_[c])
        if (label_[c] == byte) return c;
    return kNone;
}

TermAutomaton::Node TermAutomaton::step(Node node, unsigned char byte) const {
    if (!transitions_.empty()) return transitions_[std::size_t{node} * 256 + byte];
    for (;;) {
        const Node next = child(node, byte);
        if (next != kNone) return next;
        if (node == kRoot) return kRoot;
        node = fail_[node];
    }
}

std::optional<std::size_t> TermAutomaton::earliest(std::string_view text) const {
    std::optional<std::size_t> best;
    Node node = kRoot;
    for (std::size_t end = 1; end <= text.size(); ++end) {
        node = step(node, static_cast<unsigned char>(text[end - 1]));
        // The longest term ending here begins earliest among those ending here.
        if (const Node m = match_[node]; m != kNone) {
            const std::size_t start = end - depth_[m];
            if (!best || start < *best) best = start;
        }
        // Any later match would begin after the best one.
        if (best && end >= *best + longest_term_) break;
    }
    return best;
}

}  // namespace qz
