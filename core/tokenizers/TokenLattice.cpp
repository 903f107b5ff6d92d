/*
 * Holds the candidate pieces of one sentence as nodes and finds the chain with the highest total
 * score. Each inserted node is listed twice, under the offset where it starts and the one where it
 * ends, so the search can join at each offset the nodes that end there to those that start there.
 * viterbi() writes its results into the nodes themselves and then follows the prev links back from
 * the end node, so all insertions must come first.
 */
#include "core/tokenizers/TokenLattice.h"

#include <charconv>

#include "core/support/ContractError.h"
#include "platform/text/Graphemes.h"

namespace OndrelCore {
namespace {

// The shortest text that reads back as the same float, with ".0" on whole numbers.
std::string floatText(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // A whole number such as -3 prints with none of these characters and becomes "-3.0"; 1e+10,
    // inf and nan contain one and stay as they are.
    if (text.find_first_of(".einf") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

TokenLatticeNode::TokenLatticeNode(std::int64_t tokenId, std::int64_t startOffset,
                                   std::int64_t length, float score,
                                   std::shared_ptr<TokenLatticeNode> prev, float backtraceScore)
    : tokenId(tokenId), startOffset(startOffset), length(length), score(score),
      prev(std::move(prev)), backtraceScore(backtraceScore) {}

TokenLatticeNode::~TokenLatticeNode() {
    // Each step detaches the next link before the current node dies, so that node's destructor
    // finds prev empty and does not recurse. The loop stops at a node that has another owner,
    // which keeps the rest of its chain.
    auto node = std::move(prev);
    while (node && node.use_count() == 1)
        node = std::move(node->prev);
}

std::string TokenLatticeNode::description() const {
    return "TokenLatticeNode(tokenId: " + std::to_string(tokenId) +
           ", startOffset: " + std::to_string(startOffset) + ", length: " + std::to_string(length) +
           ", score: " + floatText(score) + ", prev: " + (prev ? "true" : "false") +
           ", backtraceScore: " + floatText(backtraceScore) + ")";
}

TokenLattice::TokenLattice(std::u16string sentence, std::int64_t bosTokenId,
                           std::int64_t eosTokenId)
    : sentence_(std::move(sentence)), boundaries_(Platform::graphemeBoundaries(sentence_)),
      nodesStartingAt_(boundaries_.size()), nodesEndingAt_(boundaries_.size()) {
    const auto length = static_cast<std::int64_t>(boundaries_.size() - 1);
    auto begin = std::make_shared<TokenLatticeNode>(bosTokenId, 0, 0, 0.0f);
    auto end = std::make_shared<TokenLatticeNode>(eosTokenId, length, 0, 0.0f);
    // The begin node is listed only as ending and the end node only as starting, so the search
    // never gives the begin node a predecessor. That empty prev is what stops the walk back.
    nodesEndingAt_.front().push_back(begin);
    nodesStartingAt_.back().push_back(end);
    allNodes_ = {std::move(begin), std::move(end)};
}

void TokenLattice::insert(std::int64_t startOffset, std::int64_t length, float score,
                          std::int64_t tokenId) {
    const auto size = static_cast<std::int64_t>(boundaries_.size() - 1);
    if (startOffset < 0 || length < 0 || startOffset + length > size)
        throw ContractError("lattice piece outside the sentence");
    auto node = std::make_shared<TokenLatticeNode>(tokenId, startOffset, length, score);
    nodesStartingAt_[static_cast<std::size_t>(startOffset)].push_back(node);
    nodesEndingAt_[static_cast<std::size_t>(startOffset + length)].push_back(node);
    allNodes_.push_back(std::move(node));
}

TokenLatticeNodes TokenLattice::viterbi() {
    for (std::size_t offset = 0; offset < nodesStartingAt_.size(); ++offset) {
        // The search needs a node starting at each offset, and UnigramTokenizer::tokenize supplies
        // a one-character node wherever the vocabulary has none.
        if (nodesStartingAt_[offset].empty())
            return {};
        for (const auto& right : nodesStartingAt_[offset]) {
            right->prev = nullptr;
            std::shared_ptr<TokenLatticeNode> best;
            float bestScore = 0;
            for (const auto& left : nodesEndingAt_[offset]) {
                const float score = left->backtraceScore + right->score;
                // Testing for a missing best first lets a negative total win over the initial 0.
                // With a = -1, b = -2 and ab = -2.5, the end node of "ab" sees -3 through b and
                // -2.5 through ab, and links to ab.
                if (!best || score > bestScore) {
                    best = left;
                    bestScore = score;
                }
            }
            if (best) {
                right->prev = std::move(best);
                right->backtraceScore = bestScore;
            }
        }
    }
    TokenLatticeNodes path;
    // The end node was listed here by the constructor, before any insertion, so it is the front
    // one. Starting from its predecessor and stopping at the node without one leaves both sentence
    // markers out of the path.
    auto node = nodesStartingAt_.back().front()->prev;
    while (node && node->prev) {
        path.push_back(node);
        node = node->prev;
    }
    return {path.rbegin(), path.rend()};
}

std::vector<std::u16string> TokenLattice::tokens() {
    std::vector<std::u16string> texts;
    for (const auto& node : viterbi())
        texts.push_back(text(*node));
    return texts;
}

std::u16string TokenLattice::text(const TokenLatticeNode& node) const {
    // Converts character offsets to UTF-16 positions: with boundaries 0, 2, 3, a node at offset 1
    // of length 1 covers the single unit at position 2. The offsets are not checked here, so the
    // node must belong to this sentence.
    const std::size_t start = boundaries_[static_cast<std::size_t>(node.startOffset)];
    const std::size_t end = boundaries_[static_cast<std::size_t>(node.startOffset + node.length)];
    return sentence_.substr(start, end - start);
}

} // namespace OndrelCore
