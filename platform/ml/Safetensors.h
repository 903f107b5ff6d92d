// Reading and writing weights in the safetensors layout: an 8-byte little-endian header length,
// a JSON header mapping each tensor name to {"dtype", "shape", "data_offsets": [begin, end]}
// (offsets relative to the data that follows the header) and an optional "__metadata__" object
// of strings, then the tensor data. The reader maps the file and checks the header before
// anything is read; an open file is immutable and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModelError.h"

namespace ML {

enum class SafetensorsDType { F16, BF16, F32, F64, I8, U8, I32, I64 };

std::string_view dtypeName(SafetensorsDType dtype); // "F16", "BF16", ...
std::size_t dtypeSize(SafetensorsDType dtype);

template <typename T>
constexpr bool isStorageOf(SafetensorsDType dtype) {
    switch (dtype) {
    case SafetensorsDType::F16:
        return std::is_same_v<T, _Float16>;
    case SafetensorsDType::BF16:
        return std::is_same_v<T, std::uint16_t>;
    case SafetensorsDType::F32:
        return std::is_same_v<T, float>;
    case SafetensorsDType::F64:
        return std::is_same_v<T, double>;
    case SafetensorsDType::I8:
        return std::is_same_v<T, std::int8_t>;
    case SafetensorsDType::U8:
        return std::is_same_v<T, std::uint8_t>;
    case SafetensorsDType::I32:
        return std::is_same_v<T, std::int32_t>;
    case SafetensorsDType::I64:
        return std::is_same_v<T, std::int64_t>;
    }
    return false;
}

struct SafetensorsTensor {
    std::string name;
    SafetensorsDType dtype = SafetensorsDType::F32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;

    std::int64_t count() const {
        return static_cast<std::int64_t>(bytes.size() / dtypeSize(dtype));
    }

    // The elements in place (BF16 reads as std::uint16_t bit patterns). T must be the storage
    // type of the dtype and the data aligned for it; MLModelError otherwise.
    template <typename T>
    std::span<const T> values() const {
        if (!isStorageOf<T>(dtype) || reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T))
            throw MLModelError(MLModelError::Code::io,
                               "Weight \"" + name + "\" cannot be read in place as requested");
        return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
    }
};

class SafetensorsFile {
public:
    // Maps the file and checks its header: every tensor of a known dtype, its byte size that of
    // its shape, its data inside the file and overlapping no other. MLModelError (io) otherwise.
    static std::shared_ptr<const SafetensorsFile> open(const std::filesystem::path& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, SafetensorsTensor>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

    // The tensor of that name with exactly that dtype and shape; MLModelError (io) naming the
    // tensor when it is missing or differs.
    const SafetensorsTensor& tensor(const std::string& name, SafetensorsDType dtype,
                                    const std::vector<std::int64_t>& shape) const;

private:
    SafetensorsFile() = default;
    void parseHeader();
    [[noreturn]] void fail(const std::string& reason) const;

    std::filesystem::path path_;
    const std::byte* mapping_ = nullptr;
    std::size_t size_ = 0;
    std::map<std::string, SafetensorsTensor> tensors_;
    std::map<std::string, std::string> metadata_;
};

// Collects tensors and writes them as one file. Tensors are laid out by decreasing element size
// after a header padded to 64 bytes, so every tensor starts aligned for its type.
class SafetensorsWriter {
public:
    // The bytes are copied; their size must be that of the shape (std::invalid_argument).
    void add(const std::string& name, SafetensorsDType dtype, std::vector<std::int64_t> shape,
             std::span<const std::byte> bytes);
    void addMetadata(const std::string& key, const std::string& value);
    // Writes the file; MLModelError (io) when it cannot be written.
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        SafetensorsDType dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::byte> bytes;
    };
    std::map<std::string, Entry> entries_;
    std::map<std::string, std::string> metadata_;
};

} // namespace ML
