/*
 * Turns a fixed-length window of audio into log-mel features. The constructor checks the manifest
 * and computes two tables, the windowed Fourier basis and the mel filters. Each prediction cuts
 * the audio into overlapping frames, multiplies them by the basis, squares the result into power,
 * multiplies that by the filters, and then takes logarithms and rescales. Both transforms are
 * plain matrix products with one row per frame, and only the final step transposes to channels
 * first.
 */
#include "platform/ml/WhisperMel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/ml/MLModelError.h"
#include "platform/ml/NeuralKernels.h"
#include "platform/ml/WhisperLayers.h"

namespace ML {

namespace {

// At 16000 samples a second a frame lasts 25 ms and starts 10 ms after the last; the 201 bins lie
// 40 Hz apart, from 0 to 8000 Hz.
constexpr std::int64_t fftSize = 400;
constexpr std::int64_t hop = 160;
constexpr std::int64_t bins = fftSize / 2 + 1;
constexpr double sampleRate = 16000;

// Linear below 1000 Hz and logarithmic above. The pieces meet at 15 mels (3 * 1000 / 200), and
// 8000 Hz comes to about 45.25.
double hertzToMel(double hertz) {
    constexpr double linearEnd = 1000, linearMel = 15, logStep = 0.06875177742094912; // ln 6.4 / 27
    return hertz < linearEnd ? 3 * hertz / 200 : linearMel + std::log(hertz / linearEnd) / logStep;
}

// The inverse of hertzToMel, so its constants must stay equal to those above: 7.5 mels gives 500
// Hz, 42 mels gives 6400 Hz.
double melToHertz(double mel) {
    constexpr double linearEnd = 1000, linearMel = 15, logStep = 0.06875177742094912;
    return mel < linearMel ? 200 * mel / 3 : linearEnd * std::exp(logStep * (mel - linearMel));
}

// [mels, bins]: triangles between mel-spaced edges from 0 Hz to the Nyquist frequency, each
// scaled by 2 / its width in hertz.
std::vector<float> melFilters(std::int64_t mels) {
    // Filter m rises from edge m to its peak at edge m + 1 and falls to edge m + 2, so there are
    // two more edges than filters and neighbours overlap.
    std::vector<double> edges(static_cast<std::size_t>(mels + 2));
    const double top = hertzToMel(sampleRate / 2);
    for (std::int64_t i = 0; i < mels + 2; ++i)
        edges[i] = melToHertz(top * static_cast<double>(i) / static_cast<double>(mels + 1));
    std::vector<float> filters(static_cast<std::size_t>(mels * bins));
    for (std::int64_t m = 0; m < mels; ++m)
        for (std::int64_t b = 0; b < bins; ++b) {
            const double frequency = sampleRate / 2 * static_cast<double>(b) / (bins - 1);
            // Both slopes are 1 at the peak and negative beyond their own outer edge, so the
            // smaller one, cut at 0, is the triangle.
            const double lower = (frequency - edges[m]) / (edges[m + 1] - edges[m]);
            const double upper = (edges[m + 2] - frequency) / (edges[m + 2] - edges[m + 1]);
            const double weight = std::max(0.0, std::min(lower, upper));
            // Gives each triangle unit area over hertz: one 80 Hz wide has a peak of 0.025.
            filters[m * bins + b] = static_cast<float>(weight * 2 / (edges[m + 2] - edges[m]));
        }
    return filters;
}

// [2 * bins, fftSize]: the cosine rows, then the sine rows, of the discrete Fourier transform,
// each multiplied by the periodic Hann window.
std::vector<float> windowedFourierBasis() {
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * fftSize));
    for (std::int64_t b = 0; b < bins; ++b)
        for (std::int64_t n = 0; n < fftSize; ++n) {
            // Dividing by fftSize, not fftSize - 1, makes the window periodic: 0 at n = 0, 1 at n
            // = 200, and no closing zero at n = 399.
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / fftSize);
            // Reducing b * n, which reaches 79800, modulo fftSize keeps the angle within one turn
            // without changing its cosine or sine, and so keeps precision.
            const double angle =
                2 * std::numbers::pi * static_cast<double>((b * n) % fftSize) / fftSize;
            basis[b * fftSize + n] = static_cast<float>(window * std::cos(angle));
            // The sign of the sine does not matter, since predict only squares this part.
            basis[(bins + b) * fftSize + n] = static_cast<float>(window * std::sin(angle));
        }
    return basis;
}

class WhisperMel : public Architecture {
public:
    explicit WhisperMel(const ModelManifest& manifest) {
        mels_ = manifest.integerHyperparameter("n_mels", 1, WhisperLimits::mels);
        // At least one whole frame of samples, which lets a single reflection in predict land
        // inside the audio.
        samples_ = manifest.integerHyperparameter("n_samples", fftSize, WhisperLimits::samples);
        if (samples_ % hop != 0)
            throw MLModelError(MLModelError::Code::io,
                               "The whisper-mel model's \"n_samples\" must be a multiple of " +
                                   std::to_string(hop));
        frames_ = samples_ / hop;
        manifest.expectInput("audio", MLMultiArrayDataType::float32, {samples_});
        manifest.expectOutput("melspectrogram_features", MLMultiArrayDataType::float16,
                              {1, mels_, 1, frames_});
        filters_ = melFilters(mels_);
        basis_ = windowedFourierBasis();
    }

    Features predict(const Features& inputs, Features*) const override {
        std::vector<float> audio(static_cast<std::size_t>(samples_));
        copyElements(inputs.at("audio"), audio.data(), MLMultiArrayDataType::float32);

        // Frames centred on every hop, the edges reflected; the frame centred past the end of
        // the window is dropped.
        constexpr std::int64_t pad = fftSize / 2;
        std::vector<float> frames(static_cast<std::size_t>(frames_ * fftSize));
        for (std::int64_t t = 0; t < frames_; ++t)
            for (std::int64_t n = 0; n < fftSize; ++n) {
                // Ranges from -200 to samples_ + 39. The mirror does not repeat the edge sample:
                // -1 reads sample 1, and samples_ reads samples_ - 2.
                auto index = t * hop + n - pad;
                if (index < 0)
                    index = -index;
                else if (index >= samples_)
                    index = 2 * (samples_ - 1) - index;
                frames[t * fftSize + n] = audio[index];
            }

        std::vector<float> spectrum(static_cast<std::size_t>(frames_ * 2 * bins));
        // Takes the dot product of each frame with each basis row, giving rows of 201 cosine sums
        // followed by 201 sine sums.
        multiplyTransposed(frames.data(), fftSize, basis_.data(), fftSize, spectrum.data(),
                           2 * bins, frames_, 2 * bins, fftSize);
        std::vector<float> power(static_cast<std::size_t>(frames_ * bins));
        for (std::int64_t t = 0; t < frames_; ++t)
            for (std::int64_t b = 0; b < bins; ++b) {
                const float re = spectrum[t * 2 * bins + b];
                const float im = spectrum[t * 2 * bins + bins + b];
                power[t * bins + b] = re * re + im * im;
            }
        std::vector<float> mel(static_cast<std::size_t>(frames_ * mels_));
        multiplyTransposed(power.data(), bins, filters_.data(), bins, mel.data(), mels_, frames_,
                           mels_, bins);

        // Taken over the whole window, so the output loop can start only once this one has
        // finished.
        float maximum = -INFINITY;
        for (auto& value : mel) {
            // The lower bound keeps log10 finite on silence: an all-zero window is -10 throughout
            // and comes out as -1.5.
            value = std::log10(std::max(value, 1e-10f));
            maximum = std::max(maximum, value);
        }
        MLMultiArray output({1, mels_, 1, frames_}, MLMultiArrayDataType::float16);
        auto* out = static_cast<_Float16*>(output.dataPointer());
        // Swaps [frames, mels] to [mels, frames]. With a maximum of 2, values below -6 are raised
        // to -6 and the output spans -0.5 to 1.5.
        for (std::int64_t t = 0; t < frames_; ++t)
            for (std::int64_t m = 0; m < mels_; ++m)
                out[m * frames_ + t] = static_cast<_Float16>(
                    (std::max(mel[t * mels_ + m], maximum - 8.0f) + 4.0f) / 4.0f);
        return {{"melspectrogram_features", output}};
    }

private:
    std::int64_t mels_ = 0;
    std::int64_t samples_ = 0;
    std::int64_t frames_ = 0;
    // Both tables are written only by the constructor, and predict keeps its working buffers
    // local, so concurrent calls share nothing that changes.
    std::vector<float> filters_;
    std::vector<float> basis_;
};

} // namespace

// The weights and configuration are ignored, as the manifest alone determines both tables.
std::unique_ptr<Architecture> makeWhisperMel(const ModelManifest& manifest,
                                             std::shared_ptr<const SafetensorsFile>,
                                             const MLModelConfiguration&) {
    return std::make_unique<WhisperMel>(manifest);
}

} // namespace ML
