// Building the WordPiece and Unigram models from real tokenizer files, and tokenizing words and
// a paragraph with them and their normalizers.
#include <string>

#include <benchmark/benchmark.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/Normalizer.h"
#include "core/tokenizers/UnigramTokenizer.h"
#include "core/tokenizers/WordPieceTokenizer.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace OndrelCore;

// Reads a tokenizer's JSON once per benchmark, ahead of the timed loop, so that file access and
// parsing stay out of the figures. The build benchmarks then construct a model from that data in
// every iteration. The paragraph benchmarks construct model and normalizer once, and in each
// iteration normalize the text, split it at spaces and tokenize word by word.
Config tokenizerFile(const std::string& folder) {
    return HubApi::configuration(std::string(TestPaths::fixturesFolder) + "/tokenizers/" + folder +
                                 "/tokenizer.json");
}

const std::u16string paragraph =
    u"The quick brown fox jumps over the lazy dog, while na\u00efve caf\u00e9 patrons watch "
    u"unaffably from the fa\u00e7ade. \u041f\u0440\u0438\u0432\u0435\u0442 \u4f60\u597d "
    u"Internationalization remains a tokenization benchmark.";

// The paragraph's words, as a whitespace pre-tokenizer would give them.
std::vector<std::u16string> words(const std::u16string& text, const std::u16string& prefix) {
    std::vector<std::u16string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further space find returns npos, which min turns into the text's end; start
        // then passes the size and the loop stops.
        const auto end = std::min(text.find(u' ', start), text.size());
        // Skips the empty pieces that leading or repeated spaces leave: "ab", two spaces and "c"
        // give ends 2, 3 and 5, and only "ab" and "c" are kept.
        if (end > start)
            result.push_back(prefix + text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

void buildUnigramModel(benchmark::State& state) {
    const auto data = tokenizerFile("t5-small");
    // The temporary model is destroyed within the iteration, so the figure covers its destruction
    // too.
    for (auto _ : state)
        benchmark::DoNotOptimize(UnigramTokenizer(Config(), data, {}));
}
BENCHMARK(buildUnigramModel)->Unit(benchmark::kMillisecond);

void buildWordPieceModel(benchmark::State& state) {
    const auto data = tokenizerFile("bert-base-uncased");
    for (auto _ : state)
        benchmark::DoNotOptimize(BertTokenizer(Config(), data, {}));
}
BENCHMARK(buildWordPieceModel)->Unit(benchmark::kMillisecond);

void tokenizeParagraphUnigram(benchmark::State& state) {
    const auto data = tokenizerFile("xlnet-base-cased");
    const UnigramTokenizer model(Config(), data, {});
    const auto normalizer = NormalizerFactory::fromConfig(data["normalizer"]);
    // The range expression runs once per iteration, so normalizing and splitting count in the time
    // along with the tokenizing. The prefix U+2581 is the mark that Unigram vocabularies put at
    // the start of a word.
    for (auto _ : state)
        for (const auto& word : words((*normalizer)(paragraph), u"\u2581"))
            benchmark::DoNotOptimize(model.tokenize(word));
}
BENCHMARK(tokenizeParagraphUnigram)->Unit(benchmark::kMicrosecond);

void tokenizeParagraphWordPiece(benchmark::State& state) {
    const auto data = tokenizerFile("bert-base-uncased");
    const BertTokenizer model(Config(), data, {});
    const auto normalizer = NormalizerFactory::fromConfig(data["normalizer"]);
    // The prefix is empty because WordPiece marks the continuing pieces of a word, not its start.
    for (auto _ : state)
        for (const auto& word : words((*normalizer)(paragraph), u""))
            benchmark::DoNotOptimize(model.tokenize(word));
}
BENCHMARK(tokenizeParagraphWordPiece)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
