// A prefix tree over sequences of elements and the search for the entries that are prefixes of a
// text, shortest first. The Unigram model keeps its vocabulary in one, elements being
// characters. Built once, then only read: any number of threads may search at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace OndrelCore {

template <typename Element>
class TrieNode {
public:
    // Whether the path from the root to this node spells a whole entry.
    bool isLeaf = false;
    std::unordered_map<Element, std::shared_ptr<TrieNode>> children;
};

// The entries of a trie that are prefixes of `text`, in order of increasing length. The search
// stops at the first element that leaves the tree. `text` must outlive the iterator.
template <typename Element>
class LeavesWithCommonPrefixIterator {
public:
    LeavesWithCommonPrefixIterator(std::shared_ptr<const TrieNode<Element>> node,
                                   std::span<const Element> text)
        : node_(std::move(node)), text_(text) {}

    std::optional<std::vector<Element>> next() {
        while (node_ && position_ < text_.size()) {
            const Element& element = text_[position_++];
            seq_.push_back(element);
            const auto child = node_->children.find(element);
            if (child == node_->children.end()) {
                node_ = nullptr;
                break;
            }
            node_ = child->second;
            if (node_->isLeaf)
                return seq_;
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<const TrieNode<Element>> node_;
    std::span<const Element> text_;
    std::size_t position_ = 0;
    std::vector<Element> seq_;
};

template <typename Element>
struct Trie {
    std::shared_ptr<TrieNode<Element>> root = std::make_shared<TrieNode<Element>>();

    // Inserting the empty sequence marks the root.
    template <typename Sequence>
    void insert(const Sequence& elements) {
        TrieNode<Element>* node = root.get();
        for (const auto& element : elements) {
            auto& child = node->children[element];
            if (!child)
                child = std::make_shared<TrieNode<Element>>();
            node = child.get();
        }
        node->isLeaf = true;
    }

    template <typename Sequences>
    void append(const Sequences& sequences) {
        for (const auto& elements : sequences)
            insert(elements);
    }

    LeavesWithCommonPrefixIterator<Element>
    commonPrefixSearchIterator(std::span<const Element> text) const {
        return {root, text};
    }
};

} // namespace OndrelCore
