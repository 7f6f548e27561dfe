// The model stage of tokenizer.json: "Unigram", its vocabulary of
// [piece, score] pairs in a byte trie, and the best-scoring split of a word
// into pieces.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "embedding/tokenizer_json.h"

namespace qz::tokenization {

struct TrieNode {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int32_t id = -1;
};

// A byte trie over the vocabulary's pieces, built from the sorted pieces so
// each node's edges lie together, sorted by byte.
class PieceTrie {
public:
    // Builds the trie of `pieces`, piece i having id i.
    void build(const std::vector<std::string_view>& pieces);

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        if (node == 0) return root_[byte];
        const TrieNode& n = nodes_[node];
        const auto first = labels_.begin() + n.first_edge;
        const auto last = first + n.edge_count;
        const auto it = std::lower_bound(first, last, byte);
        if (it == last || *it != byte) return kNone;
        return targets_[static_cast<std::size_t>(it - labels_.begin())];
    }

    std::int32_t id(std::uint32_t node) const { return nodes_[node].id; }

    // The id of exactly this piece, or -1.
    std::int32_t find(std::string_view piece) const {
        if (piece.empty()) return -1;
        std::uint32_t node = 0;
        for (const char c : piece) {
            node = child(node, static_cast<unsigned char>(c));
            if (node == kNone) return -1;
        }
        return nodes_[node].id;
    }

private:
    std::vector<TrieNode> nodes_;
    std::vector<unsigned char> labels_;
    std::vector<std::uint32_t> targets_;
    std::array<std::uint32_t, 256> root_{};
};

struct UnigramModel {
    std::vector<double> scores;
    PieceTrie trie;
    std::int32_t unk_id = 0;
    double unknown_score = 0;
    bool byte_fallback = false;
    std::array<std::int32_t, 256> byte_ids{};  // <0xXX> pieces, -1 when missing

    // Appends the ids of one pre-tokenized word: the best-scoring split into
    // pieces (Viterbi), characters that no piece covers scored as unknown,
    // neighbouring unknowns fused into one unknown token.
    void tokenize(std::string_view word, std::vector<std::int64_t>& out) const;
};

// Reads the "model" object with the vocabulary the file reader streamed aside.
Status read_unigram(const JsonValue& json, const Vocab& vocab, UnigramModel& model);

}  // namespace qz::tokenization
