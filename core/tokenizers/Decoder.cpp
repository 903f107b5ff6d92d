/*
 * Builds a decoder from its configuration and runs it over a list of token texts to give a list of
 * pieces. The factory picks a class from a table of kinds, and a sequence calls the factory again
 * for its own stages, then feeds the pieces of one stage to the next. Settings are read and
 * checked in the constructors, so decoding touches only fixed members and local buffers. Some
 * stages keep one piece per token while the byte-level, byte-fallback and fusing ones merge
 * neighbours, so the order of stages changes the result.
 */
#include "core/tokenizers/Decoder.h"

#include <algorithm>
#include <climits>

#include "core/support/FoundationExtensions.h"
#include "core/tokenizers/BPETokenizer.h"
#include "core/tokenizers/StageFactory.h"
#include "core/tokenizers/Tokenizer.h"
#include "platform/text/CanonicalSearch.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

// The text without up to `upto` copies of `character` (one user-perceived character) at its
// start.
std::u16string trimmingFromStart(std::u16string_view text, std::u16string_view character,
                                 int upto) {
    // A negative count acts like zero: nothing is removed.
    if (upto <= 0)
        return std::u16string(text);
    // Offsets of the character starts plus the end of the text. The last line reads an entry even
    // when the loop never runs, so the list must hold at least one offset for empty text too.
    const auto boundaries = Platform::graphemeBoundaries(text);
    std::size_t first = 0; // index of the current start boundary
    for (int removed = 0; removed < upto && first + 1 < boundaries.size(); ++removed) {
        const auto start = boundaries[first];
        // Whole characters are compared unit by unit, so a letter carrying a combining mark does
        // not match the bare letter. With "a" and a limit of 1, "aab" becomes "ab".
        if (text.substr(start, boundaries[first + 1] - start) != character)
            break;
        ++first;
    }
    return std::u16string(text.substr(boundaries[first]));
}

// The value of a "<0xXX>" token.
std::optional<std::uint8_t> byteOf(std::u16string_view token) {
    // Six units exactly: three for "<0x", two digits, one for ">".
    if (token.size() != 6 || !token.starts_with(u"<0x") || !token.ends_with(u">"))
        return std::nullopt;
    int value = 0;
    for (const char16_t digit : token.substr(3, 2)) {
        int nibble;
        if (digit >= u'0' && digit <= u'9')
            nibble = digit - u'0';
        else if (digit >= u'A' && digit <= u'F')
            nibble = digit - u'A' + 10;
        else if (digit >= u'a' && digit <= u'f')
            nibble = digit - u'a' + 10;
        else
            return std::nullopt;
        // "<0xE2>" gives 14, then 14 * 16 + 2 = 226. Two digits cannot exceed 255, so the final
        // narrowing loses nothing.
        value = value * 16 + nibble;
    }
    return static_cast<std::uint8_t>(value);
}

// Limits the value before narrowing, so that a huge count stays huge instead of wrapping:
// 4294967297 becomes INT_MAX, not 1.
int clampedCount(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

} // namespace

std::shared_ptr<const Decoder>
DecoderFactory::fromConfig(const Config& config,
                           const std::unordered_set<std::u16string>& addedTokens) {
    // The table is built on each call because the ByteLevel entry captures this call's addedTokens
    // by reference. The decoder it makes stores its own keys and does not keep that reference.
    const StageKinds<Decoder> kinds{
        {u"Sequence", stageKind<Decoder, DecoderSequence>()},
        {u"WordPiece", stageKind<Decoder, WordPieceDecoder>()},
        {u"ByteLevel",
         [&](const Config& stage) {
             return std::make_shared<const ByteLevelDecoder>(stage, addedTokens);
         }},
        {u"Replace", stageKind<Decoder, ReplaceDecoder>()},
        {u"ByteFallback", stageKind<Decoder, ByteFallbackDecoder>()},
        {u"Fuse", stageKind<Decoder, FuseDecoder>()},
        {u"Strip", stageKind<Decoder, StripDecoder>()},
        {u"Metaspace", stageKind<Decoder, MetaspaceDecoder>()},
    };
    return buildStage(config, kinds, "Decoder");
}

DecoderSequence::DecoderSequence(const Config& config) {
    const auto stages = config["decoders"].array();
    if (!stages)
        throw TokenizerConfigurationError("No decoders in Sequence");
    // A stage without a "type" text yields a null pointer and is skipped, so decode can call each
    // stored stage unchecked. A rejected stage throws and abandons the whole sequence.
    for (const auto& stage : *stages)
        if (auto decoder = DecoderFactory::fromConfig(stage))
            decoders_.push_back(std::move(decoder));
}

std::vector<std::u16string>
DecoderSequence::decode(const std::vector<std::u16string>& tokens) const {
    auto pieces = tokens;
    for (const auto& decoder : decoders_)
        pieces = decoder->decode(pieces);
    return pieces;
}

// The pattern captures the mark or contraction but not the whitespace before it, so replacing a
// match with $1 removes just that whitespace.
WordPieceDecoder::WordPieceDecoder(const Config& config)
    : cleanup_(config["cleanup"].boolean().value_or(false)),
      re_(uR"(\s(\.|\?|\!|\,|'\s|n't|'m|'s|'ve|'re))") {
    const auto prefix = config["prefix"].string();
    if (!prefix)
        throw TokenizerConfigurationError("Missing `prefix` configuration for WordPieceDecoder.");
    prefix_ = *prefix;
}

std::vector<std::u16string>
WordPieceDecoder::decode(const std::vector<std::u16string>& tokens) const {
    std::vector<std::u16string> pieces;
    pieces.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        // The first token is kept whole, even when it starts with the prefix. With prefix "##",
        // the tokens "un", "##able", "to" give "un", "able", " to".
        if (i == 0)
            pieces.push_back(token);
        else if (token.starts_with(prefix_))
            pieces.push_back(token.substr(prefix_.size()));
        else
            pieces.push_back(u" " + token);
        // Cleanup comes after the space is added, because that space is what it removes: ","
        // becomes " ," and then "," again. It sees one piece at a time, so a match cannot span two
        // pieces.
        if (cleanup_)
            pieces.back() = Platform::replacingCanonicalMatches(
                re_.replacingMatches(pieces.back(), u"$1"), u" do not", u" don't");
    }
    return pieces;
}

ByteLevelDecoder::ByteLevelDecoder(const Config&,
                                   const std::unordered_set<std::u16string>& addedTokens) {
    // Stored in the same key form that decode looks up, so canonically equivalent spellings of an
    // added token match.
    for (const auto& token : addedTokens)
        addedTokens_.insert(Platform::canonicalKey(token));
}

std::vector<std::u16string>
ByteLevelDecoder::decode(const std::vector<std::u16string>& tokens) const {
    const auto& decoder = byteDecoder();
    std::vector<std::u16string> pieces;
    std::string bytes;
    bool inRun = false;
    // Turns the collected bytes into one piece. The flag is kept apart from the bytes because a
    // run of empty tokens has no bytes but still yields a piece.
    const auto closeRun = [&] {
        if (inRun)
            pieces.push_back(Platform::toUTF16(bytes));
        bytes.clear();
        inRun = false;
    };
    for (const auto& token : tokens) {
        // The emptiness test spares computing a key per token when there are no added tokens. The
        // run is closed before the added token is pushed, which keeps the pieces in text order.
        if (!addedTokens_.empty() && addedTokens_.contains(Platform::canonicalKey(token))) {
            closeRun();
            pieces.push_back(token);
            continue;
        }
        // Bytes are gathered across tokens because one UTF-8 character may be split between two of
        // them; decoding token by token would damage it.
        inRun = true;
        // A character outside the byte-level alphabet stands for its own UTF-8 bytes.
        for (const char32_t scalar : Platform::toScalars(token)) {
            // The map is keyed by single UTF-16 units. Without the range test the cast would cut
            // U+10041 down to U+0041 and find the byte for "A".
            const auto it =
                scalar < 0x10000 ? decoder.find(static_cast<char16_t>(scalar)) : decoder.end();
            if (it != decoder.end()) {
                bytes.push_back(static_cast<char>(it->second));
            } else {
                std::u16string character;
                Platform::appendScalar(character, scalar);
                bytes += Platform::toUTF8(character);
            }
        }
    }
    // The last run has no added token after it to close it.
    closeRun();
    return pieces;
}

ReplaceDecoder::ReplaceDecoder(const Config& config)
    : pattern_(StringReplacePattern::from(config)) {}

std::vector<std::u16string>
ReplaceDecoder::decode(const std::vector<std::u16string>& tokens) const {
    if (!pattern_)
        return tokens;
    std::vector<std::u16string> pieces;
    pieces.reserve(tokens.size());
    for (const auto& token : tokens)
        pieces.push_back(pattern_->replace(token));
    return pieces;
}

ByteFallbackDecoder::ByteFallbackDecoder(const Config&) {}

std::vector<std::u16string>
ByteFallbackDecoder::decode(const std::vector<std::u16string>& tokens) const {
    std::vector<std::u16string> pieces;
    std::string bytes;
    for (const auto& token : tokens) {
        // Bytes wait until an ordinary token ends the run, since a character may need several:
        // "<0xE2>", "<0x96>", "<0x81>" together give the single piece "▁".
        if (const auto byte = byteOf(token)) {
            bytes.push_back(static_cast<char>(*byte));
            continue;
        }
        if (!bytes.empty())
            pieces.push_back(Platform::toUTF16(bytes));
        bytes.clear();
        pieces.push_back(token);
    }
    if (!bytes.empty())
        pieces.push_back(Platform::toUTF16(bytes));
    return pieces;
}

FuseDecoder::FuseDecoder(const Config&) {}

std::vector<std::u16string> FuseDecoder::decode(const std::vector<std::u16string>& tokens) const {
    std::u16string fused;
    // Token borders are gone after this stage, so a Strip stage placed later trims the ends of the
    // whole text rather than those of each token.
    for (const auto& token : tokens)
        fused += token;
    return {fused};
}

StripDecoder::StripDecoder(const Config& config) {
    const auto content = config["content"].string();
    if (!content)
        throw TokenizerConfigurationError(
            "Incorrect StripDecoder configuration: can't parse `content`.");
    const auto start = config["start"].integer();
    if (!start)
        throw TokenizerConfigurationError(
            "Incorrect StripDecoder configuration: can't parse `start`.");
    const auto stop = config["stop"].integer();
    if (!stop)
        throw TokenizerConfigurationError(
            "Incorrect StripDecoder configuration: can't parse `stop`.");
    content_ = *content;
    start_ = clampedCount(*start);
    stop_ = clampedCount(*stop);
}

std::vector<std::u16string> StripDecoder::decode(const std::vector<std::u16string>& tokens) const {
    std::vector<std::u16string> pieces;
    pieces.reserve(tokens.size());
    // The start is trimmed first and the end sees only what is left: for three copies with limits
    // 2 and 2, the start takes two and leaves one for the end.
    for (const auto& token : tokens)
        pieces.push_back(
            trimmingFromEnd(trimmingFromStart(token, content_, start_), content_, stop_));
    return pieces;
}

// The lookup falls back to the snake_case form, so both "addPrefixSpace" and "add_prefix_space"
// are found.
MetaspaceDecoder::MetaspaceDecoder(const Config& config)
    : addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(false)),
      replacement_(config["replacement"].string().value_or(u"_")) {}

std::vector<std::u16string>
MetaspaceDecoder::decode(const std::vector<std::u16string>& tokens) const {
    std::vector<std::u16string> pieces;
    pieces.reserve(tokens.size());
    for (const auto& token : tokens)
        pieces.push_back(Platform::replacingCanonicalMatches(token, replacement_, u" "));
    // Runs after the replacement so that a leading mark already reads as a space. With "▁" as
    // replacement, "▁Hello", "▁world" give "Hello", " world". An empty first piece is left alone.
    if (addPrefixSpace_ && !pieces.empty() && pieces.front().starts_with(u' '))
        pieces.front().erase(0, 1);
    return pieces;
}

} // namespace OndrelCore
