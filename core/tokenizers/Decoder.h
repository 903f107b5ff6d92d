// Decoders: turn the token texts of decoded ids into text pieces whose plain concatenation is the
// decoded text, built from the "decoder" entry of tokenizer.json by its "type".
// Immutable once built: any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/StringReplacePattern.h"
#include "platform/text/Regex.h"

namespace OndrelCore {

class Decoder {
public:
    virtual ~Decoder() = default;

    virtual std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const = 0;
    std::vector<std::u16string> operator()(const std::vector<std::u16string>& tokens) const {
        return decode(tokens);
    }
};

namespace DecoderFactory {

// The kind named by "type": "Sequence", "WordPiece", "ByteLevel" (holding the added-token
// texts), "Replace", "ByteFallback", "Fuse", "Strip" or "Metaspace". Nothing without a "type"
// text. Throws TokenizerConfigurationError "Unsupported Decoder type: <type>" for any other
// name, and the kinds' own rejections.
std::shared_ptr<const Decoder>
fromConfig(const Config& config, const std::unordered_set<std::u16string>& addedTokens = {});

} // namespace DecoderFactory

// The stages of "decoders" in order, each given no added tokens. Throws
// TokenizerConfigurationError "No decoders in Sequence" when that is not an array.
class DecoderSequence : public Decoder {
public:
    explicit DecoderSequence(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;

private:
    std::vector<std::shared_ptr<const Decoder>> decoders_;
};

// Tokens after the first lose their "prefix", or get a space in front when they lack it; with
// "cleanup" the spaces before punctuation and contractions go. Throws
// TokenizerConfigurationError when "prefix" is missing.
class WordPieceDecoder : public Decoder {
public:
    explicit WordPieceDecoder(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;

private:
    std::u16string prefix_;
    bool cleanup_ = false;
    Platform::Regex re_;
};

// Each run of tokens that are not added tokens becomes one piece: its byte-level characters
// read back as bytes and decoded as UTF-8 (ill-formed sequences become U+FFFD). Added tokens
// (compared up to canonical equivalence) stay as they are.
class ByteLevelDecoder : public Decoder {
public:
    explicit ByteLevelDecoder(const Config& config,
                              const std::unordered_set<std::u16string>& addedTokens = {});
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;

private:
    std::unordered_set<std::u16string> addedTokens_; // canonical keys
};

// The replace pattern applied to every token; tokens unchanged without one.
class ReplaceDecoder : public Decoder {
public:
    explicit ReplaceDecoder(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

// Each run of "<0xXX>" tokens becomes the UTF-8 text of its bytes (ill-formed sequences become
// U+FFFD); other tokens stay.
class ByteFallbackDecoder : public Decoder {
public:
    explicit ByteFallbackDecoder(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;
};

// All tokens joined into one piece (one empty piece for no tokens).
class FuseDecoder : public Decoder {
public:
    explicit FuseDecoder(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;
};

// Each token loses up to "start" leading and "stop" trailing copies of the character "content".
// Throws TokenizerConfigurationError when a key is missing or of another type.
class StripDecoder : public Decoder {
public:
    explicit StripDecoder(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;

private:
    std::u16string content_;
    int start_ = 0;
    int stop_ = 0;
};

// Every "replacement" (default "_") becomes a space; with "add_prefix_space" the first piece
// loses one leading space.
class MetaspaceDecoder : public Decoder {
public:
    explicit MetaspaceDecoder(const Config& config);
    std::vector<std::u16string> decode(const std::vector<std::u16string>& tokens) const override;

private:
    bool addPrefixSpace_ = false;
    std::u16string replacement_;
};

} // namespace OndrelCore
