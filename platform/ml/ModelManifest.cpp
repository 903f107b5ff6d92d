/*
 * Turns the JSON text of a model folder's manifest into a checked ModelManifest, writes one back
 * as JSON, and answers a network's questions about it. Loading runs from read, which bounds the
 * file's size and loads its text, to parse, which builds the result member by member with a Reader
 * that knows the source's name and throws at the first fault. Once parsed, integerHyperparameter,
 * expectInput and expectOutput compare what the manifest declares with what a network needs.
 * Faults found by these checks surface as MLModelError with code io.
 */
#include "platform/ml/ModelManifest.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "platform/ml/MLModelError.h"

namespace ML {

namespace {

using Json = nlohmann::ordered_json;

// 16 MiB, or 16777216 bytes. It is applied in read before the text is loaded; parse itself sets no
// limit on its text.
constexpr std::uintmax_t maximumManifestBytes = 16 << 20;
constexpr int maximumDepth = 8;
// 2^40, the most elements a constraint's shape may multiply out to.
constexpr std::int64_t maximumElements = std::int64_t{1} << 40;

// Serves both directions: features looks a type up by its name, featureTypeName a name by its
// type. A type added here can be both read and written.
const std::pair<MLFeatureType, std::string_view> featureTypeNames[] = {
    {MLFeatureType::multiArray, "multiArray"}, {MLFeatureType::image, "image"},
    {MLFeatureType::int64, "int64"},           {MLFeatureType::float64, "double"},
    {MLFeatureType::string, "string"},
};

std::string_view featureTypeName(MLFeatureType type) {
    for (const auto& [candidate, name] : featureTypeNames)
        if (candidate == type)
            return name;
    // Reached for an enum value outside the table. The word is not in the table either, so
    // features would reject a manifest written with it.
    return "invalid";
}

// Checks shared by parse and integerHyperparameter. It holds only its own copy of the source's
// name, which goes into each error.
class Reader {
public:
    explicit Reader(const std::string& source) : source_(source) {}

    // Never returning is what lets callers use a value straight after the check that guards it,
    // such as dereferencing an optional, without an else branch.
    [[noreturn]] void fail(const std::string& reason) const {
        throw MLModelError(MLModelError::Code::io,
                           "Cannot read the model manifest " + source_ + ": " + reason);
    }

    // The parser stores non-negative integers as unsigned, so a value above maximum is caught as
    // uint64 before any conversion to int64. Without that, 18446744073709551615 would convert to
    // -1 and pass wherever minimum is negative. A number written as 1.0 is a float and is refused.
    std::int64_t integer(const Json& value, const std::string& what, std::int64_t minimum,
                         std::int64_t maximum) const {
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() &&
             value.get<std::uint64_t>() > static_cast<std::uint64_t>(maximum)) ||
            value.get<std::int64_t>() < minimum || value.get<std::int64_t>() > maximum)
            fail(what + " must be an integer from " + std::to_string(minimum) + " to " +
                 std::to_string(maximum) + ", not " + value.dump());
        return value.get<std::int64_t>();
    }

    // Keeps the order of the list. The key must be present, though its list may be empty. Names
    // must be unique within one list only, so an input and an output may share a name.
    std::vector<MLFeatureDescription> features(const Json& manifest, const std::string& key) const {
        if (!manifest.contains(key) || !manifest[key].is_array())
            fail("\"" + key + "\" must be a list of features");
        std::vector<MLFeatureDescription> features;
        std::set<std::string> names;
        for (const auto& entry : manifest[key]) {
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
                entry["name"].get<std::string>().empty())
                fail("every entry of \"" + key + "\" needs a \"name\"");
            MLFeatureDescription feature{entry["name"].get<std::string>(),
                                         MLFeatureType::multiArray, std::nullopt};
            const std::string what = "feature \"" + feature.name + "\"";
            if (!names.insert(feature.name).second)
                fail(what + " appears twice in \"" + key + "\"");
            if (entry.contains("type")) {
                const auto& type = entry["type"];
                // A type that is not a string matches nothing, and so ends in the same error as an
                // unknown name.
                const auto found = std::find_if(
                    std::begin(featureTypeNames), std::end(featureTypeNames),
                    [&](const auto& known) { return type.is_string() && type == known.second; });
                if (found == std::end(featureTypeNames))
                    fail(what + " has an unknown type " + type.dump());
                feature.type = found->first;
            }
            // Either key alone counts as constrained, so that constraint sees the entry and
            // reports the missing half. With neither, the multi-array stays unconstrained.
            const bool constrained = entry.contains("data_type") || entry.contains("shape");
            if (constrained && feature.type != MLFeatureType::multiArray)
                fail(what + " is not a multi-array but has a data type or shape");
            if (constrained)
                feature.multiArrayConstraint = constraint(entry, what);
            features.push_back(std::move(feature));
        }
        return features;
    }

private:
    MLMultiArrayConstraint constraint(const Json& entry, const std::string& what) const {
        if (!entry.contains("data_type") || !entry.contains("shape"))
            fail(what + " needs both \"data_type\" and \"shape\"");
        const auto& typeName = entry["data_type"];
        const auto dataType =
            typeName.is_string() ? dataTypeNamed(typeName.get<std::string>()) : std::nullopt;
        if (!dataType)
            fail(what + " has an unknown data type " + typeName.dump());
        const auto& shapeValue = entry["shape"];
        if (!shapeValue.is_array() || shapeValue.empty())
            fail(what + " needs a shape of at least one dimension");
        MLMultiArrayConstraint constraint{{}, *dataType};
        // Running product of the dimensions: [1, 1, 51865] gives 51865, while [2097152, 1048576]
        // gives 2^41 and is refused. The limit is tested after each factor, but one more factor
        // can still exceed 64 bits: 2^40 times 2147483647 does, hence the overflow check.
        std::int64_t count = 1;
        for (const auto& dimension : shapeValue) {
            constraint.shape.push_back(integer(dimension, what + " shape entry", 1,
                                               std::numeric_limits<std::int32_t>::max()));
            if (__builtin_mul_overflow(count, constraint.shape.back(), &count) ||
                count > maximumElements)
                fail(what + " has a shape too large to hold");
        }
        return constraint;
    }

    std::string source_;
};

// The inverse of Reader::features: data type and shape are written together or not at all, as
// reading requires.
Json featuresJson(const std::vector<MLFeatureDescription>& features) {
    Json list = Json::array();
    for (const auto& feature : features) {
        Json entry = {{"name", feature.name}, {"type", featureTypeName(feature.type)}};
        if (feature.multiArrayConstraint) {
            entry["data_type"] = dataTypeName(feature.multiArrayConstraint->dataType);
            entry["shape"] = feature.multiArrayConstraint->shape;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

// The shape must match exactly, rank included: [80, 3000] does not satisfy [1, 80, 3000]. A
// feature that is absent, unconstrained or different gives the same error. The order of the tests
// matters, since each makes the next dereference valid.
void expectFeature(const std::vector<MLFeatureDescription>& features, const std::string& kind,
                   const std::string& name, MLMultiArrayDataType dataType,
                   const std::vector<std::int64_t>& shape, const std::string& architecture) {
    const auto feature = std::find_if(features.begin(), features.end(),
                                      [&](const auto& f) { return f.name == name; });
    const std::string expected =
        std::string(dataTypeName(dataType)) + " multi-array of shape " + shapeText(shape);
    if (feature == features.end() || !feature->multiArrayConstraint ||
        feature->multiArrayConstraint->dataType != dataType ||
        feature->multiArrayConstraint->shape != shape)
        throw MLModelError(MLModelError::Code::io, "The " + architecture + " model needs the " +
                                                       kind + " \"" + name + "\" as a " + expected);
}

} // namespace

ModelManifest ModelManifest::read(const std::filesystem::path& file) {
    const Reader reader(file.string());
    // With an error code, a missing file is reported through the reader as MLModelError instead of
    // a filesystem exception.
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        reader.fail(error.message());
    if (size > maximumManifestBytes)
        reader.fail("the file is larger than " + std::to_string(maximumManifestBytes) + " bytes");
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The buffer iterators leave the stream's own flags alone, so what shows here is the failure
    // flag set when the file did not open.
    if (!in.good() && !in.eof())
        reader.fail("the file cannot be read");
    return parse(text, file.string());
}

ModelManifest ModelManifest::parse(std::string_view text, const std::string& source) {
    const Reader reader(source);
    Json manifest;
    try {
        // Returning false makes the parser discard that value and carry on, so nesting beyond the
        // limit raises no parse error. The top-level object is at depth 0 and a feature's shape
        // entries at depth 4.
        manifest = Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t, Json&) {
            return depth <= maximumDepth;
        });
    } catch (const Json::exception& error) {
        reader.fail(std::string("it is not valid JSON (") + error.what() + ")");
    }
    if (!manifest.is_object())
        reader.fail("it is not a JSON object");

    ModelManifest result;
    if (!manifest.contains("format_version"))
        reader.fail("\"format_version\" is missing");
    result.formatVersion = static_cast<int>(reader.integer(
        manifest["format_version"], "\"format_version\"", 0, std::numeric_limits<int>::max()));
    // Checked before the other members, so a manifest of another version is reported as such and
    // not by some member that differs.
    if (result.formatVersion != currentFormatVersion)
        reader.fail("format version " + std::to_string(result.formatVersion) +
                    " is not supported (this runtime reads version " +
                    std::to_string(currentFormatVersion) + ")");
    if (!manifest.contains("architecture") || !manifest["architecture"].is_string() ||
        manifest["architecture"].get<std::string>().empty())
        reader.fail("\"architecture\" must name a network");
    result.architecture = manifest["architecture"].get<std::string>();
    // When absent, the member keeps its default empty object, which integerHyperparameter can
    // still search.
    if (manifest.contains("hyperparameters")) {
        if (!manifest["hyperparameters"].is_object())
            reader.fail("\"hyperparameters\" must be an object");
        result.hyperparameters = manifest["hyperparameters"];
    }
    result.inputs = reader.features(manifest, "inputs");
    result.outputs = reader.features(manifest, "outputs");
    if (manifest.contains("alignment_heads")) {
        const auto& heads = manifest["alignment_heads"];
        if (!heads.is_array())
            reader.fail("\"alignment_heads\" must be a list of [layer, head] pairs");
        for (const auto& head : heads) {
            if (!head.is_array() || head.size() != 2)
                reader.fail("\"alignment_heads\" must be a list of [layer, head] pairs");
            // Bounding both numbers by int's maximum keeps the casts lossless. They are not
            // compared with the network's own layer or head counts.
            const auto maximum = std::numeric_limits<int>::max();
            result.alignmentHeads.emplace_back(
                static_cast<int>(reader.integer(head[0], "an alignment head's layer", 0, maximum)),
                static_cast<int>(reader.integer(head[1], "an alignment head's head", 0, maximum)));
        }
    }
    if (manifest.contains("weight_formats")) {
        const auto& formats = manifest["weight_formats"];
        if (!formats.is_object())
            reader.fail("\"weight_formats\" must be an object of tensor names and formats");
        for (const auto& [name, value] : formats.items()) {
            const auto format =
                value.is_string() ? weightFormatNamed(value.get<std::string>()) : std::nullopt;
            if (!format)
                reader.fail("weight \"" + name + "\" has the format " + value.dump() +
                            ", which this runtime does not read (it reads f16, q8 and q4)");
            result.weightFormats.emplace(name, *format);
        }
    }
    return result;
}

// Optional members are left out when empty, which parse reads back as the same empty containers.
// The library's dump throws its own exception for a string that is not valid UTF-8.
std::string ModelManifest::json() const {
    Json manifest = {{"format_version", formatVersion},
                     {"architecture", architecture},
                     {"hyperparameters", hyperparameters},
                     {"inputs", featuresJson(inputs)},
                     {"outputs", featuresJson(outputs)}};
    if (!alignmentHeads.empty())
        manifest["alignment_heads"] = alignmentHeads;
    if (!weightFormats.empty()) {
        Json formats = Json::object();
        for (const auto& [name, format] : weightFormats)
            formats[name] = weightFormatName(format);
        manifest["weight_formats"] = std::move(formats);
    }
    return manifest.dump(2) + "\n";
}

// Features are keyed by name, which relies on names being unique within each list. parse ensures
// that; a manifest filled in by hand has had no such check.
MLModelDescription ModelManifest::modelDescription() const {
    MLModelDescription description;
    for (const auto& input : inputs)
        description.inputDescriptionsByName.emplace(input.name, input);
    for (const auto& output : outputs)
        description.outputDescriptionsByName.emplace(output.name, output);
    return description;
}

// Presence is tested first because indexing a const JSON object with a missing key is undefined.
// The reader's source is worded to complete its message: "Cannot read the model manifest of the
// ... model".
std::int64_t ModelManifest::integerHyperparameter(const std::string& name, std::int64_t minimum,
                                                  std::int64_t maximum) const {
    const std::string what = "hyperparameter \"" + name + "\"";
    if (!hyperparameters.contains(name))
        throw MLModelError(MLModelError::Code::io,
                           "The " + architecture + " model needs the " + what);
    const Reader reader("of the " + architecture + " model");
    return reader.integer(hyperparameters[name], what, minimum, maximum);
}

// Searches the inputs alone, so a feature declared only as an output does not satisfy it.
void ModelManifest::expectInput(const std::string& name, MLMultiArrayDataType dataType,
                                const std::vector<std::int64_t>& shape) const {
    expectFeature(inputs, "input", name, dataType, shape, architecture);
}

void ModelManifest::expectOutput(const std::string& name, MLMultiArrayDataType dataType,
                                 const std::vector<std::int64_t>& shape) const {
    expectFeature(outputs, "output", name, dataType, shape, architecture);
}

} // namespace ML
