/*
 * Maps a weights file read-only and turns its JSON header into named views of the mapped bytes,
 * and writes such files back out. Opening does all the validation: the header is parsed once, each
 * entry is checked against the data that follows it, and the views are then tested for overlap, so
 * later lookups only compare dtype and shape. Reading failures all leave through one throwing
 * helper. The writing side gathers copies of tensors first and decides their order, offsets and
 * header only when the file is written.
 */
#include "platform/ml/Safetensors.h"

#include "platform/ml/MLMultiArray.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ML {

// The header length and the tensor elements are used as they lie in memory, with no byte swapping.
static_assert(std::endian::native == std::endian::little, "safetensors files are little-endian");

namespace {

constexpr std::uint64_t maximumHeaderBytes = 100'000'000;
// Deeper JSON is dropped while parsing (it has no place in a header), which bounds the memory a
// hostile header can claim.
constexpr int maximumHeaderDepth = 8;

// The dtypes a header may name: parseHeader searches this list, so an enumerator left out of it is
// rejected as unsupported.
constexpr SafetensorsDType allDtypes[] = {
    SafetensorsDType::F16, SafetensorsDType::BF16, SafetensorsDType::F32, SafetensorsDType::F64,
    SafetensorsDType::I8,  SafetensorsDType::U8,   SafetensorsDType::I32, SafetensorsDType::I64};

// The byte size of a tensor, or none when it overflows.
std::optional<std::uint64_t> byteSize(SafetensorsDType dtype,
                                      const std::vector<std::int64_t>& shape) {
    // Starts from the element size, so an empty shape counts as one element: F32 with [] takes 4
    // bytes, with [2, 3] it takes 24. A zero dimension gives 0.
    std::uint64_t total = dtypeSize(dtype);
    for (const auto entry : shape)
        if (entry < 0 || __builtin_mul_overflow(total, static_cast<std::uint64_t>(entry), &total))
            return std::nullopt;
    return total;
}

} // namespace

// The reader matches these spellings and the writer stores them, so changing one makes existing
// files unreadable.
std::string_view dtypeName(SafetensorsDType dtype) {
    switch (dtype) {
    case SafetensorsDType::F16:
        return "F16";
    case SafetensorsDType::BF16:
        return "BF16";
    case SafetensorsDType::F32:
        return "F32";
    case SafetensorsDType::F64:
        return "F64";
    case SafetensorsDType::I8:
        return "I8";
    case SafetensorsDType::U8:
        return "U8";
    case SafetensorsDType::I32:
        return "I32";
    case SafetensorsDType::I64:
        return "I64";
    }
    return "unknown";
}

std::size_t dtypeSize(SafetensorsDType dtype) {
    switch (dtype) {
    case SafetensorsDType::F16:
    case SafetensorsDType::BF16:
        return 2;
    case SafetensorsDType::F32:
    case SafetensorsDType::I32:
        return 4;
    case SafetensorsDType::F64:
    case SafetensorsDType::I64:
        return 8;
    case SafetensorsDType::I8:
    case SafetensorsDType::U8:
        return 1;
    }
    return 1;
}

std::shared_ptr<const SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
    // The constructor is private, so make_shared cannot reach it. Owning the object from the start
    // means that a throw below still runs the destructor, which unmaps the file.
    std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
    file->path_ = path;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        file->fail(std::strerror(errno));
    struct stat status {};
    const bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    // A failed fstat or a non-regular file gets size 0, which skips the mapping; the error is
    // raised once the descriptor is closed.
    file->size_ = regular ? static_cast<std::size_t>(status.st_size) : 0;
    void* mapping = MAP_FAILED;
    // mmap refuses a length of zero, so an empty file stays unmapped and parseHeader reports it as
    // truncated.
    if (file->size_ > 0)
        mapping = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    // The descriptor is already closed here, so the throws below cannot leak it; the mapping stays
    // valid without it.
    if (!regular)
        file->fail("it is not a regular file");
    if (file->size_ > 0 && mapping == MAP_FAILED)
        file->fail(std::strerror(errno));
    if (mapping != MAP_FAILED)
        file->mapping_ = static_cast<const std::byte*>(mapping);
    file->parseHeader();
    return file;
}

// Unmapping ends the life of every tensor's bytes, so whoever uses them must keep the file object
// alive.
SafetensorsFile::~SafetensorsFile() {
    if (mapping_ != nullptr)
        ::munmap(const_cast<std::byte*>(mapping_), size_);
}

void SafetensorsFile::fail(const std::string& reason) const {
    throw MLModelError(MLModelError::Code::io,
                       "Cannot read the weights file " + path_.string() + ": " + reason);
}

void SafetensorsFile::parseHeader() {
    // Comes first because mapping_ is null for an empty file, and because size_ - 8 below would
    // wrap for a shorter one.
    if (size_ < 8)
        fail("the file is truncated (" + std::to_string(size_) + " bytes, no header)");
    std::uint64_t headerBytes = 0;
    std::memcpy(&headerBytes, mapping_, sizeof headerBytes);
    // Compared by subtraction, since 8 + headerBytes could wrap for a huge stored length.
    if (headerBytes > size_ - 8)
        fail("the header of " + std::to_string(headerBytes) + " bytes runs past the end of the " +
             std::to_string(size_) + "-byte file");
    if (headerBytes > maximumHeaderBytes)
        fail("the header of " + std::to_string(headerBytes) + " bytes is too large");

    const auto* text = reinterpret_cast<const char*>(mapping_ + 8);
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(text, text + headerBytes,
                                       [](int depth, nlohmann::json::parse_event_t,
                                          nlohmann::json&) { return depth <= maximumHeaderDepth; });
    } catch (const nlohmann::json::exception& error) {
        fail(std::string("the header is not valid JSON (") + error.what() + ")");
    }
    if (!header.is_object())
        fail("the header is not a JSON object");

    const std::byte* data = mapping_ + 8 + headerBytes;
    const std::uint64_t dataBytes = size_ - 8 - headerBytes;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object())
                fail("\"__metadata__\" is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string())
                    fail("metadata \"" + key + "\" is not a string");
                metadata_[key] = value.get<std::string>();
            }
            continue;
        }
        // Never returns, as fail throws; the code after each check relies on that check having
        // held.
        const auto bad = [&](const std::string& what) { fail("tensor \"" + name + "\" " + what); };
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets"))
            bad("needs \"dtype\", \"shape\" and \"data_offsets\"");
        const auto& dtypeValue = entry["dtype"];
        // A dtype that is not a string matches nothing and so ends up as unsupported too.
        const auto dtype = std::find_if(std::begin(allDtypes), std::end(allDtypes), [&](auto d) {
            return dtypeValue.is_string() && dtypeValue.get<std::string>() == dtypeName(d);
        });
        if (dtype == std::end(allDtypes))
            bad("has an unsupported dtype " + dtypeValue.dump());
        SafetensorsTensor tensor{name, *dtype, {}, {}};
        const auto& shapeValue = entry["shape"];
        if (!shapeValue.is_array())
            bad("has a shape that is not a list");
        for (const auto& dimension : shapeValue) {
            // Negative numbers, fractions and strings are not unsigned numbers; the upper limit
            // keeps the cast to a signed count exact.
            if (!dimension.is_number_unsigned() ||
                dimension.get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                bad("has a shape entry that is not a count: " + dimension.dump());
            tensor.shape.push_back(static_cast<std::int64_t>(dimension.get<std::uint64_t>()));
        }
        const auto& offsets = entry["data_offsets"];
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
            !offsets[1].is_number_unsigned())
            bad("needs \"data_offsets\" of two byte counts");
        const auto begin = offsets[0].get<std::uint64_t>();
        const auto end = offsets[1].get<std::uint64_t>();
        const auto expected = byteSize(tensor.dtype, tensor.shape);
        if (!expected)
            bad("has a shape " + shapeText(tensor.shape) + " too large to hold");
        // begin > end is ruled out first, so the subtraction below cannot wrap.
        if (begin > end || end > dataBytes)
            bad("has data [" + std::to_string(begin) + ", " + std::to_string(end) +
                ") outside the " + std::to_string(dataBytes) + " bytes of data");
        // The size must match exactly: F16 with shape [2, 3] needs 12 bytes, so offsets [0, 12]
        // pass and [0, 16] fail.
        if (end - begin != *expected)
            bad("holds " + std::to_string(end - begin) + " bytes but its shape " +
                shapeText(tensor.shape) + " needs " + std::to_string(*expected));
        // A view into the mapping, not a copy.
        tensor.bytes = {data + begin, static_cast<std::size_t>(end - begin)};
        tensors_.emplace(name, std::move(tensor));
    }

    // Empty tensors occupy no bytes, so they cannot overlap others and may share an offset with
    // one.
    std::vector<const SafetensorsTensor*> byOffset;
    for (const auto& entry : tensors_)
        if (!entry.second.bytes.empty())
            byOffset.push_back(&entry.second);
    std::sort(byOffset.begin(), byOffset.end(),
              [](auto* a, auto* b) { return a->bytes.data() < b->bytes.data(); });
    // Once sorted by start, any overlap shows up between some pair of neighbours. After [0, 12), a
    // tensor at [8, 16) fails because 8 < 12, while [12, 16) passes. Gaps between tensors are
    // accepted.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const auto& previous = *byOffset[i - 1];
        if (byOffset[i]->bytes.data() < previous.bytes.data() + previous.bytes.size())
            fail("tensors \"" + previous.name + "\" and \"" + byOffset[i]->name + "\" overlap");
    }
}

// Nothing is converted: a differing dtype or shape is an error. The reference returned points into
// tensors_ and lives as long as the file object.
const SafetensorsTensor& SafetensorsFile::tensor(const std::string& name, SafetensorsDType dtype,
                                                 const std::vector<std::int64_t>& shape) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end())
        fail("weight \"" + name + "\" is missing");
    const auto& found = it->second;
    if (found.dtype != dtype)
        fail("weight \"" + name + "\" is " + std::string(dtypeName(found.dtype)) + ", expected " +
             std::string(dtypeName(dtype)));
    if (found.shape != shape)
        fail("weight \"" + name + "\" has shape " + shapeText(found.shape) + ", expected " +
             shapeText(shape));
    return found;
}

void SafetensorsWriter::add(const std::string& name, SafetensorsDType dtype,
                            std::vector<std::int64_t> shape, std::span<const std::byte> bytes) {
    const auto expected = byteSize(dtype, shape);
    if (!expected || *expected != bytes.size())
        throw std::invalid_argument("tensor \"" + name + "\" holds " +
                                    std::to_string(bytes.size()) + " bytes, not those of shape " +
                                    shapeText(shape));
    // Adding a name again replaces the earlier tensor.
    entries_[name] = Entry{dtype, std::move(shape), {bytes.begin(), bytes.end()}};
}

void SafetensorsWriter::addMetadata(const std::string& key, const std::string& value) {
    metadata_[key] = value;
}

void SafetensorsWriter::write(const std::filesystem::path& path) const {
    std::vector<const std::pair<const std::string, Entry>*> order;
    for (const auto& entry : entries_)
        order.push_back(&entry);
    // With larger elements first, each offset is a multiple of the tensor's own element size:
    // three F64 end at 24, three F32 at 36, and an F16 may start there. The sort is stable, so
    // equal sizes keep the map's name order and the same tensors always give the same layout.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
        return dtypeSize(a->second.dtype) > dtypeSize(b->second.dtype);
    });

    // The ordered variant keeps insertion order, so the header lists tensors in the order of their
    // data.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata_.empty())
        header["__metadata__"] = metadata_;
    std::uint64_t offset = 0;
    for (const auto* entry : order) {
        const auto& [name, tensor] = *entry;
        header[name] = {{"dtype", dtypeName(tensor.dtype)},
                        {"shape", tensor.shape},
                        {"data_offsets", {offset, offset + tensor.bytes.size()}}};
        offset += tensor.bytes.size();
    }
    std::string headerText = header.dump();
    // Pads with spaces, which JSON parsers skip, until the 8-byte length and the text together
    // fill a multiple of 64. A text of 100 bytes gives 108, so 20 spaces bring it to 128. The
    // outer remainder turns a padding of 64 into 0 when the sum already fits. The stored length
    // includes the padding.
    headerText.append((64 - (8 + headerText.size()) % 64) % 64, ' ');
    const std::uint64_t headerBytes = headerText.size();

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&headerBytes), sizeof headerBytes);
    out.write(headerText.data(), static_cast<std::streamsize>(headerText.size()));
    for (const auto* entry : order)
        out.write(reinterpret_cast<const char*>(entry->second.bytes.data()),
                  static_cast<std::streamsize>(entry->second.bytes.size()));
    out.close();
    // Stream errors persist, so this one test after close covers failures to open, write or flush.
    if (!out)
        throw MLModelError(MLModelError::Code::io,
                           "Cannot write the weights file " + path.string());
}

} // namespace ML
