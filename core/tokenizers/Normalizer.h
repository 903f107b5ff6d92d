// Normalizers: the tokenizer stage that rewrites a section of input text before it is
// pre-tokenized (Unicode forms, lower-casing, replacements, prefixes, the BERT clean-up, a fixed
// character filter). Built once by NormalizerFactory from a tokenizer file's "normalizer" entry;
// immutable afterwards, so any number of threads may normalize at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/StringReplacePattern.h"

namespace OndrelCore {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::u16string normalize(const std::u16string& text) const = 0;
    std::u16string operator()(const std::u16string& text) const { return normalize(text); }
};

// Each normalizer in order; elements without a "type" are left out. Rejected with "No
// normalizers in Sequence" without a `normalizers` array.
class NormalizerSequence : public Normalizer {
public:
    explicit NormalizerSequence(const Config& config);
    std::u16string normalize(const std::u16string& text) const override;

private:
    std::vector<std::shared_ptr<const Normalizer>> normalizers_;
};

// `prepend` (default empty) in front of the text.
class PrependNormalizer : public Normalizer {
public:
    explicit PrependNormalizer(const Config& config);
    std::u16string normalize(const std::u16string& text) const override;

private:
    std::u16string prepend_;
};

// Every occurrence of a plain text or regular expression replaced; without a pattern the text
// stays as it is.
class ReplaceNormalizer : public Normalizer {
public:
    explicit ReplaceNormalizer(const Config& config);
    std::u16string normalize(const std::u16string& text) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

// Full Unicode lower-case mapping, independent of locale.
class LowercaseNormalizer : public Normalizer {
public:
    explicit LowercaseNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

class NFDNormalizer : public Normalizer {
public:
    explicit NFDNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

class NFCNormalizer : public Normalizer {
public:
    explicit NFCNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

class NFKDNormalizer : public Normalizer {
public:
    explicit NFKDNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

class NFKCNormalizer : public Normalizer {
public:
    explicit NFKCNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

// BERT's clean-up, each step when its flag is set: tab, line feed and carriage return become
// spaces; CJK ideographs are wrapped in spaces; accents (U+0300-U+036F after canonical
// decomposition) are removed; the text is lower-cased. `stripAccents` defaults to `lowercase`.
class BertNormalizer : public Normalizer {
public:
    explicit BertNormalizer(const Config& config);
    std::u16string normalize(const std::u16string& text) const override;

private:
    bool shouldCleanText_ = true;
    bool shouldHandleChineseChars_ = true;
    bool shouldStripAccents_ = true;
    bool shouldLowercase_ = true;
};

// A fixed character filter in place of a precompiled character map (which is not read):
// control characters dropped, zero-width and separator characters turned into spaces, then
// NFKC, keeping fullwidth tildes.
class PrecompiledNormalizer : public Normalizer {
public:
    explicit PrecompiledNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

// Canonical decomposition without the nonspacing marks: «é» becomes «e».
class StripAccentsNormalizer : public Normalizer {
public:
    explicit StripAccentsNormalizer(const Config&) {}
    std::u16string normalize(const std::u16string& text) const override;
};

// Leading (`stripLeft`) and trailing (`stripRight`) whitespace removed; both default to true.
class StripNormalizer : public Normalizer {
public:
    explicit StripNormalizer(const Config& config);
    std::u16string normalize(const std::u16string& text) const override;

private:
    bool leftStrip_ = true;
    bool rightStrip_ = true;
};

namespace NormalizerFactory {

// The kind named by the configuration's "type"; nothing without a configuration or without a
// text "type". An unknown type throws TokenizerConfigurationError "Unsupported Normalizer type:
// <type>".
std::shared_ptr<const Normalizer> fromConfig(const std::optional<Config>& config);

} // namespace NormalizerFactory

// The canonical decomposition of the text with every nonspacing mark (general category Mn)
// removed.
std::u16string strippingAccents(std::u16string_view text);

// Every character (grapheme cluster) whose first scalar is a CJK ideograph becomes a space, the
// character and a space; the others stay.
std::u16string spacingChineseCharacters(std::u16string_view text);

} // namespace OndrelCore
