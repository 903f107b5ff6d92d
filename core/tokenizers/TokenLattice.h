// The token lattice of the Unigram model: every candidate piece of one sentence as a node at its
// character offset, and the best-scoring path through them (Viterbi). Built and used within one
// call on one thread; offsets and lengths count characters (grapheme clusters).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OndrelCore {

class TokenLatticeNode {
public:
    TokenLatticeNode(std::int64_t tokenId, std::int64_t startOffset, std::int64_t length,
                     float score, std::shared_ptr<TokenLatticeNode> prev = nullptr,
                     float backtraceScore = 0);
    // Releases the chain of predecessors in a loop, so that long chains cannot exhaust the stack.
    ~TokenLatticeNode();
    TokenLatticeNode(const TokenLatticeNode&) = delete;
    TokenLatticeNode& operator=(const TokenLatticeNode&) = delete;

    // "TokenLatticeNode(tokenId: 5, startOffset: 0, length: 2, score: -1.5, prev: true,
    // backtraceScore: -3.0)"
    std::string description() const;

    const std::int64_t tokenId;
    const std::int64_t startOffset;
    const std::int64_t length;
    const float score;
    // The best predecessor and the best total score of a path ending here, set by viterbi().
    std::shared_ptr<TokenLatticeNode> prev;
    float backtraceScore;
};

using TokenLatticeNodes = std::vector<std::shared_ptr<TokenLatticeNode>>;

class TokenLattice {
public:
    // A beginning node ends at offset 0 and an end node starts at the sentence's length.
    TokenLattice(std::u16string sentence, std::int64_t bosTokenId, std::int64_t eosTokenId);

    // Throws ContractError for a piece outside the sentence.
    void insert(std::int64_t startOffset, std::int64_t length, float score, std::int64_t tokenId);

    // The pieces of the best path, first to last; empty when no path covers the sentence. Of
    // equal-scoring predecessors the one inserted first, the longest piece, wins.
    TokenLatticeNodes viterbi();
    // The text of each piece of the best path.
    std::vector<std::u16string> tokens();
    // The characters of the sentence that the node covers.
    std::u16string text(const TokenLatticeNode& node) const;

    const std::u16string& sentence() const { return sentence_; }
    const TokenLatticeNodes& allNodes() const { return allNodes_; }
    const std::vector<TokenLatticeNodes>& nodesStartingAt() const { return nodesStartingAt_; }
    const std::vector<TokenLatticeNodes>& nodesEndingAt() const { return nodesEndingAt_; }

private:
    std::u16string sentence_;
    std::vector<std::size_t> boundaries_;
    TokenLatticeNodes allNodes_;
    std::vector<TokenLatticeNodes> nodesStartingAt_;
    std::vector<TokenLatticeNodes> nodesEndingAt_;
};

} // namespace OndrelCore
