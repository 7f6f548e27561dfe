/*
 * Splits a word into vocabulary pieces so that the total score is as high as possible.
 * read_unigram validates the model object, copies the scores, derives the unknown score, and
 * builds a PieceTrie in which piece i has id i. With byte fallback it also looks up the 256 <0xXX>
 * pieces. tokenize runs a forward Viterbi pass over character boundaries, using the trie to find
 * every piece that starts at each one. It then walks back from the end, fusing runs of unknown
 * characters and resolving each run to a whole piece, to byte pieces, or to the unknown id.
 */
#include "embedding/tokenizer_unigram.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/utf8.h"

namespace qz::tokenization {
namespace {

// Unknown characters score this far below the vocabulary's worst piece, so
// the best path uses them only where no piece fits.
constexpr double kUnknownPenalty = 10.0;

}  // namespace

// The trie is built from a sorted, contiguous copy of the pieces. A depth-first pass turns each
// range of pieces that share a prefix into one node, and the root's edges are then copied into a
// 256-entry table for direct lookup.
void PieceTrie::build(const std::vector<std::string_view>& pieces) {
    // Sorted by bytes with the first eight packed into one number, so most
    // comparisons need no memcmp; equal pieces keep id order, so the last
    // one (as a map would keep) wins.
    struct Key {
        std::uint64_t prefix;
        std::uint32_t id;
    };
    std::vector<Key> keys(pieces.size());
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
        std::uint64_t prefix = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            // The packing is big-endian and pads short pieces with 0, so comparing the numbers
            // orders pieces by their first eight bytes. Example: "ab" packs to 0x6162000000000000.
            prefix = (prefix << 8) | (k < pieces[i].size() ? static_cast<unsigned char>(pieces[i][k]) : 0u);
        }
        keys[i] = Key{prefix, i};
        total += pieces[i].size();
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const auto& x = pieces[a.id];
        const auto& y = pieces[b.id];
        const std::size_t common = std::min(x.size(), y.size());
        // Once the prefixes are equal, bytes past the eighth are compared only where both pieces
        // have them. If those also tie, the shorter piece sorts first, just as a byte-wise
        // comparison would.
        if (common > 8) {
            const int c = std::memcmp(x.data() + 8, y.data() + 8, common - 8);
            if (c != 0) return c < 0;
        }
        if (x.size() != y.size()) return x.size() < y.size();
        return a.id < b.id;
    });
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].id;
    // A sorted copy keeps the scans below sequential in memory.
    std::string sorted_bytes;
    sorted_bytes.reserve(total);
    std::vector<std::string_view> sorted(order.size());
    for (const std::uint32_t id : order) sorted_bytes += pieces[id];
    // The views are taken only after sorted_bytes is complete, so they never point into a buffer
    // that later reallocates.
    for (std::size_t i = 0, at = 0; i < order.size(); ++i) {
        sorted[i] = std::string_view(sorted_bytes).substr(at, pieces[order[i]].size());
        at += sorted[i].size();
    }
    struct Pending {
        std::uint32_t lo, hi, depth, node;
    };
    // Reserved for the worst case (no shared prefixes); pages never
    // written are never backed by memory.
    nodes_.clear();
    nodes_.reserve(total + 1);
    nodes_.push_back(TrieNode{});
    labels_.clear();
    labels_.reserve(total);
    targets_.clear();
    targets_.reserve(total);
    // Depth first: a node's children are all created (and their edges
    // stored together) when the node is visited, so the pending list
    // stays as short as one path's fan-out.
    std::vector<Pending> pending{{0, static_cast<std::uint32_t>(order.size()), 0, 0}};
    // Each pending entry is a range [lo, hi) of sorted pieces that share their first `depth`
    // bytes, together with the node for that prefix.
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        std::uint32_t i = p.lo;
        // Sorting puts the pieces that end exactly at this depth at the front of the range. When
        // pieces are duplicates, each assignment overwrites the last, so the highest id stays.
        while (i < p.hi && sorted[i].size() == p.depth) {
            nodes_[p.node].id = static_cast<std::int32_t>(order[i]);
            ++i;
        }
        nodes_[p.node].first_edge = static_cast<std::uint32_t>(labels_.size());
        // The pieces left in the range are all longer than depth, so indexing at depth is valid.
        // Sorting groups them by their next byte in ascending order, which keeps each node's
        // labels ordered for the lower_bound in child().
        while (i < p.hi) {
            const auto byte = static_cast<unsigned char>(sorted[i][p.depth]);
            std::uint32_t j = i;
            while (j < p.hi && static_cast<unsigned char>(sorted[j][p.depth]) == byte) ++j;
            const auto child = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(TrieNode{});
            labels_.push_back(byte);
            targets_.push_back(child);
            // The stack pops children in reverse order. That does no harm, because their edges
            // were already stored together under this node.
            pending.push_back({i, j, p.depth + 1, child});
            i = j;
        }
        nodes_[p.node].edge_count = static_cast<std::uint32_t>(labels_.size()) - nodes_[p.node].first_edge;
    }
    // Bytes with which no piece starts stay kNone. child() reads this table only for node 0.
    root_.fill(kNone);
    const TrieNode& root = nodes_[0];
    for (std::uint32_t e = root.first_edge; e < root.first_edge + root.edge_count; ++e) {
        root_[labels_[e]] = targets_[e];
    }
}

// best[e] holds the best score for the first e bytes, plus the start and id of the last piece on
// that path. Pieces are offered only from character boundaries.
void UnigramModel::tokenize(std::string_view word, std::vector<std::int64_t>& out) const {
    const std::size_t n = word.size();
    if (n == 0) return;
    struct Best {
        double score = 0;
        std::int64_t start = -1;
        std::int32_t id = -1;
    };
    thread_local std::vector<Best> best;
    best.assign(n + 1, Best{});
    const auto offer = [&](std::size_t end, std::size_t start, double score, std::int32_t id) {
        Best& target = best[end];
        // The first offer always wins. After that, a later offer must score strictly higher.
        // Offers to a given end arrive in order of increasing start, so on a tie the piece that
        // starts earliest is kept.
        if (target.start < 0 || score > target.score) {
            target.score = score;
            target.start = static_cast<std::int64_t>(start);
            target.id = id;
        }
    };
    for (std::size_t pos = 0; pos < n;) {
        // Every boundary gets an offer from the boundary before it, either a one-character piece
        // or an unknown. That makes best[pos] final by the time pos is visited, and best[0] stays
        // at score 0.
        const double base = best[pos].score;
        const std::size_t char_bytes = next_utf8(word, pos).length;
        bool covered = false;
        std::uint32_t node = 0;
        for (std::size_t k = pos; k < n; ++k) {
            node = trie.child(node, static_cast<unsigned char>(word[k]));
            if (node == PieceTrie::kNone) break;
            const std::int32_t id = trie.id(node);
            if (id < 0) continue;
            offer(k + 1, pos, base + scores[static_cast<std::size_t>(id)], id);
            // covered is set only by a piece that spans exactly this one character. Without one,
            // the unknown offer below still gives the path a way past the character.
            if (k + 1 - pos == char_bytes) covered = true;
        }
        if (!covered) offer(pos + char_bytes, pos, base + unknown_score, unk_id);
        pos += char_bytes;
    }

    thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;  // reversed (start, end)
    thread_local std::vector<std::int32_t> ids;
    spans.clear();
    ids.clear();
    constexpr std::size_t kNoRun = std::numeric_limits<std::size_t>::max();
    std::size_t unknown_end = kNoRun;  // end of the unknown run being fused
    std::size_t end = n;
    // Following the start links from n back to 0 yields the path in reverse. unknown_end marks the
    // end of the current run of unknowns, and the run closes when a known piece or position 0 is
    // reached.
    while (end > 0) {
        const Best& node = best[end];
        const auto start = static_cast<std::size_t>(node.start);
        if (node.id == unk_id) {
            if (unknown_end == kNoRun) unknown_end = end;
        } else {
            if (unknown_end != kNoRun) {
                // Here end is the end of the known piece, which is also where the unknown run
                // begins.
                spans.emplace_back(end, unknown_end);
                ids.push_back(unk_id);
                unknown_end = kNoRun;
            }
            spans.emplace_back(start, end);
            ids.push_back(node.id);
        }
        end = start;
    }
    if (unknown_end != kNoRun) {
        spans.emplace_back(0, unknown_end);
        ids.push_back(unk_id);
    }
    // Reading the reversed spans from the back emits the tokens from left to right.
    for (std::size_t i = spans.size(); i-- > 0;) {
        if (ids[i] != unk_id) {
            out.push_back(ids[i]);
            continue;
        }
        const std::string_view text = word.substr(spans[i].first, spans[i].second - spans[i].first);
        // The whole fused run is looked up first. If its text is a vocabulary piece, that id is
        // used instead of the unknown.
        const std::int32_t known = trie.find(text);
        if (known >= 0) {
            out.push_back(known);
        } else if (byte_fallback && std::all_of(text.begin(), text.end(), [&](char c) {
                       return byte_ids[static_cast<unsigned char>(c)] >= 0;
                   })) {
            for (const char c : text) out.push_back(byte_ids[static_cast<unsigned char>(c)]);
        } else {
            out.push_back(unk_id);
        }
    }
}

Status read_unigram(const JsonValue& json, const Vocab& vocab, UnigramModel& model) {
    auto type = type_of(json, "model");
    if (!type) return std::move(type).error();
    if (*type != "Unigram") return unsupported("model", *type);
    if (!vocab.present) return bad_file("Unigram model has no \"vocab\" list");
    const std::size_t size = vocab.scores.size();
    if (size == 0) return bad_file("Unigram model has an empty vocab");
    // Ids have to fit the int32 used by the trie nodes and by unk_id.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return bad_file("Unigram vocab is too large");
    }
    model.scores = vocab.scores;
    // size is non-zero at this point, so min_element points at a real score.
    const double min_score = *std::min_element(vocab.scores.begin(), vocab.scores.end());
    const JsonValue* unk = member(json, "unk_id");
    if (unk == nullptr || !unk->is_number_integer()) return bad_file("Unigram model has no \"unk_id\"");
    const auto unk_id = unk->get<std::int64_t>();
    if (unk_id < 0 || static_cast<std::size_t>(unk_id) >= size) {
        return bad_file("Unigram unk_id " + std::to_string(unk_id) + " is outside the vocab");
    }
    model.unk_id = static_cast<std::int32_t>(unk_id);
    // Example: a worst piece score of -12.5 gives an unknown score of -22.5.
    model.unknown_score = min_score - kUnknownPenalty;
    model.byte_fallback = bool_member(json, "byte_fallback", false);
    std::vector<std::string_view> pieces(size);
    for (std::size_t id = 0; id < size; ++id) pieces[id] = vocab.piece(id);
    model.trie.build(pieces);
    model.byte_ids.fill(-1);
    if (model.byte_fallback) {
        static const char* hex = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            // Example: b = 63 builds "<0x3F>", with uppercase hex digits. find gives -1 when the
            // vocabulary lacks that piece.
            const std::string name{'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
            model.byte_ids[static_cast<std::size_t>(b)] = model.trie.find(name);
        }
    }
    return ok_status();
}

}  // namespace qz::tokenization
