/*
 * Checks the error type: its message, its case, equality, and the logging tied to reading the
 * description. Each error comes from a named factory, which fixes the case and, for some cases,
 * supplies a default message. Reading the description has a side effect, a log line, while what()
 * gives the same text silently.
 */
#include "speech/values/WhisperError.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/Logging.h"

using OndrelCore::Logging;
using Sonalet::WhisperError;

TEST(WhisperError, DescriptionLogsOnEveryReadButWhatNever) {
    std::vector<std::string> lines;
    // The callback refers to the local vector, so it must be detached before the test returns, as
    // the last line does.
    Logging::updateCallback([&](const std::string& text) { lines.push_back(text); });
    const auto error = WhisperError::tokenizerUnavailable();
    for (auto level :
         {Logging::LogLevel::debug, Logging::LogLevel::info, Logging::LogLevel::error}) {
        lines.clear();
        Logging::updateLogLevel(level);
        EXPECT_STREQ(error.what(), "Tokenizer is unavailable");
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(error.errorDescription(), "Tokenizer is unavailable");
        EXPECT_EQ(error.errorDescription(), "Tokenizer is unavailable");
        // Two reads log two lines, so the message is not logged just once per error. The
        // parentheses build a vector of two copies of the text.
        EXPECT_EQ(lines, (std::vector<std::string>(2, "Tokenizer is unavailable")));
    }
    lines.clear();
    // With logging off the description still returns its text; only the line is dropped.
    Logging::updateLogLevel(Logging::LogLevel::none);
    EXPECT_EQ(error.errorDescription(), "Tokenizer is unavailable");
    EXPECT_TRUE(lines.empty());
    Logging::updateCallback(nullptr);
}

TEST(WhisperError, EqualityIsCaseAndMessage) {
    EXPECT_EQ(WhisperError::modelsUnavailable("m"), WhisperError::modelsUnavailable("m"));
    // The message is the same and only the case differs; the next line has it the other way round.
    EXPECT_FALSE(WhisperError::modelsUnavailable("m") == WhisperError::loadAudioFailed("m"));
    EXPECT_FALSE(WhisperError::decodingFailed("a") == WhisperError::decodingFailed("b"));
    // An explicitly empty message stays empty and is not replaced by a default.
    EXPECT_EQ(WhisperError::initializationError("").errorDescription(), "");
}

TEST(WhisperError, EachFactoryMakesItsOwnCase) {
    using Case = WhisperError::Case;
    // Where a factory is called without an argument it uses its own text; two of these defaults
    // are checked at the end.
    const std::pair<WhisperError, Case> cases[] = {
        {WhisperError::tokenizerUnavailable(), Case::tokenizerUnavailable},
        {WhisperError::modelsUnavailable(), Case::modelsUnavailable},
        {WhisperError::audioProcessingFailed("m"), Case::audioProcessingFailed},
        {WhisperError::decodingLogitsFailed("m"), Case::decodingLogitsFailed},
        {WhisperError::segmentingFailed("m"), Case::segmentingFailed},
        {WhisperError::loadAudioFailed("m"), Case::loadAudioFailed},
        {WhisperError::prepareDecoderInputsFailed("m"), Case::prepareDecoderInputsFailed},
        {WhisperError::transcriptionFailed("m"), Case::transcriptionFailed},
        {WhisperError::decodingFailed(), Case::decodingFailed},
        {WhisperError::microphoneUnavailable("m"), Case::microphoneUnavailable},
        {WhisperError::initializationError("m"), Case::initializationError},
    };
    for (const auto& [error, errorCase] : cases)
        EXPECT_EQ(error.errorCase(), errorCase) << error.what();
    EXPECT_STREQ(WhisperError::modelsUnavailable().what(), "Models are unavailable");
    EXPECT_STREQ(WhisperError::decodingFailed().what(), "Decoding failed");
}
