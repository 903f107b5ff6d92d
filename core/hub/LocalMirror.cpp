/*
 * Keeps the local mirror's files in order: the paths of copies, sidecars, locks and partial
 * downloads, the checks on names that come from the hub, and the hashing of content. Every path
 * built from a relative name passes through the name check first, so a listed name cannot lead out
 * of the repository's folder or into its metadata folder. A sidecar holds commit, etag and time on
 * three lines; the writer and the parser must agree on that order. The lock excludes other
 * processes but is not taken by the functions here, so callers that write or clean up hold it
 * themselves.
 */
#include "core/hub/LocalMirror.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include "core/hub/EnvironmentError.h"
#include "core/hub/HubApi.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "platform/sys/FileWrites.h"
#include "platform/text/Unicode.h"

namespace OndrelCore::Hub {
namespace fs = std::filesystem;
namespace {

// Files are hashed in pieces of 1 MiB, so memory use does not grow with their size.
constexpr std::size_t hashChunkSize = 1 << 20;

// The text with NUL shown as "\0", so that it survives in an error message.
std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

// One line on the system log, which is standard error.
void logError(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The range covers line feed, vertical tab, form feed and carriage return; the others are next
// line, line separator and paragraph separator.
bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The text split at every line-break character (so "\r\n" leaves an empty piece between), each
// piece trimmed of blanks. Text that is not UTF-8 throws.
std::vector<std::string> trimmedLines(const std::string& text, const fs::path& file) {
    std::vector<std::string> lines;
    // Byte offsets of the piece's first and past-last non-blank characters.
    std::optional<std::size_t> first;
    std::size_t last = 0;
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto endPiece = [&] {
        // In "  ab " the first non-blank byte is at 2 and the last ends at 4, so substr(2, 2)
        // gives "ab". A piece of blanks never sets first and becomes an empty string.
        lines.push_back(first ? text.substr(*first, last - *first) : std::string());
        first.reset();
    };
    while (offset < length) {
        const auto begin = static_cast<std::size_t>(offset);
        UChar32 c = 0;
        // U8_NEXT moves offset past the character it reads, which is why begin is saved before it.
        // A malformed sequence yields a negative value.
        U8_NEXT(text.data(), offset, length, c);
        if (c < 0)
            throw std::runtime_error("The file \u201C" + file.filename().string() +
                                     "\u201D isn\u2019t valid UTF-8 text");
        const auto scalar = static_cast<char32_t>(c);
        if (isNewline(scalar)) {
            endPiece();
        } else if (!Platform::isSpaceSeparatorOrTab(scalar)) {
            if (!first)
                first = begin;
            last = static_cast<std::size_t>(offset);
        }
    }
    // The last piece has no line break to end it. Text that ends with a line break therefore
    // yields one more, empty, piece.
    endPiece();
    return lines;
}

// The whole text as a number in the C library's form, or nothing.
std::optional<double> parseDouble(const std::string& text) {
    // In the process locale the decimal mark could be a comma, and a sidecar written with a point
    // would no longer parse.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod would skip leading white space silently, so it is turned away beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    // Parsing must reach the end of the text: "12x" stops after two characters and gives nothing.
    if (end != text.c_str() + text.size())
        return std::nullopt;
    return value;
}

// Needs at least three lines and ignores what follows them, such as the empty piece after the
// final line break. The file name comes from the sidecar's own name: "config.json.metadata" gives
// "config.json", 9 being the length of ".metadata".
LocalDownloadFileMetadata parseDownloadMetadata(const std::string& text, const fs::path& file) {
    const auto lines = trimmedLines(text, file);
    if (lines.size() < 3)
        throw EnvironmentError::invalidMetadataError("Metadata file is missing required fields");
    const auto seconds = parseDouble(lines[2]);
    if (!seconds)
        throw EnvironmentError::invalidMetadataError("Invalid timestamp format");
    std::string filename = file.filename().string();
    for (auto at = filename.find(".metadata"); at != std::string::npos;
         at = filename.find(".metadata", at))
        filename.erase(at, 9);
    return {lines[0], lines[1], std::move(filename),
            LocalDownloadFileMetadata::Timestamp(std::chrono::duration<double>(*seconds))};
}

// Seconds in the shortest form that reads back the same, always with a fraction, never with an
// exponent.
std::string timestampText(double seconds) {
    // Fixed notation can need over 300 characters for a very large or very small double, which the
    // buffer has room for.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // A whole number comes out without a point, so 1700000000 is completed to "1700000000.0".
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

// Whether the text reads back unchanged from a sidecar line: UTF-8 without control characters
// or line separators, and without blanks at either end.
bool isStorableLine(std::string_view text) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    UChar32 first = -1;
    UChar32 last = -1;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), offset, length, c);
        // Malformed UTF-8 is refused here too, because U8_NEXT then gives a negative value, which
        // is below 0x20.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            return false;
        if (first < 0)
            first = c;
        last = c;
    }
    // Blanks at either end would be trimmed on reading, and the value would no longer equal what
    // the hub sent. Empty text has no ends and passes.
    return first < 0 || (!Platform::isSpaceSeparatorOrTab(static_cast<char32_t>(first)) &&
                         !Platform::isSpaceSeparatorOrTab(static_cast<char32_t>(last)));
}

// The last segment of a relative name.
std::string lastSegment(std::string_view relativeFilename) {
    const auto slash = relativeFilename.rfind('/');
    return std::string(slash == std::string_view::npos ? relativeFilename
                                                       : relativeFilename.substr(slash + 1));
}

} // namespace

// The id is checked before it touches a path. It is then added as plain text, since operator/
// would drop the base in front of an absolute right-hand side.
fs::path repositoryFolder(const fs::path& downloadBase, const Repo& repo) {
    checkRepositoryId(repo.id);
    fs::path folder = downloadBase / rawValue(repo.type);
    folder += "/";
    folder += repo.id;
    return folder;
}

fs::path metadataFolder(const fs::path& repositoryFolder) {
    return repositoryFolder / ".cache" / "huggingface" / "download";
}

// Accepts exactly one slash with a proper name on each side: "owner/name" passes, while "name",
// "a/b/c", "a/" and "a/.." fail. Backslashes and control characters are refused anywhere in the
// id.
void checkRepositoryId(std::string_view id) {
    const auto slash = id.find('/');
    bool safe =
        slash != std::string_view::npos && id.find('/', slash + 1) == std::string_view::npos;
    // Without a slash, npos + 1 wraps to 0, so both halves are the whole id and substr does not
    // throw; the id has already failed by then.
    for (const auto segment : {id.substr(0, slash), id.substr(slash + 1)})
        safe = safe && !segment.empty() && segment != "." && segment != "..";
    for (const char c : id)
        safe = safe && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    if (!safe)
        throw HubClientError::downloadError("invalid repository id \"" + printable(id) +
                                            "\": expected \"owner/name\"");
}

// Refuses names that would leave the repository's folder. ".cache" at the top is reserved because
// the sidecars, locks and partial files lie below it, and a listed file of that name could
// overwrite them.
void checkRelativeFilename(std::string_view relativeFilename) {
    bool safe = relativeFilename.find('\0') == std::string_view::npos &&
                relativeFilename != ".cache" && !relativeFilename.starts_with(".cache/");
    std::size_t start = 0;
    while (safe) {
        const auto slash = relativeFilename.find('/', start);
        const auto segment = relativeFilename.substr(start, slash - start);
        // An empty segment covers the empty name, a leading slash, a doubled one and a trailing
        // one. In "a/../b" the second round starts at 2, finds "..", and ends the loop.
        safe = !segment.empty() && segment != "." && segment != "..";
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (!safe)
        throw HubClientError::downloadError("unsafe file name from the hub: \"" +
                                            printable(relativeFilename) + "\"");
}

// The etag is used twice: as part of the partial file's name, where a "/" would point into another
// folder, and as a sidecar line, which must read back unchanged.
void checkEtag(std::string_view etag, std::string_view relativeFilename) {
    if (etag.find('/') != std::string_view::npos || !isStorableLine(etag))
        throw HubClientError::downloadError("unsafe etag from the hub for \"" +
                                            printable(relativeFilename) + "\": \"" +
                                            printable(etag) + "\"");
}

void checkCommit(std::string_view commit, std::string_view relativeFilename) {
    if (!isStorableLine(commit))
        throw HubClientError::downloadError("unsafe commit from the hub for \"" +
                                            printable(relativeFilename) + "\": \"" +
                                            printable(commit) + "\"");
}

fs::path destinationPath(const fs::path& repositoryFolder, std::string_view relativeFilename) {
    checkRelativeFilename(relativeFilename);
    return repositoryFolder / relativeFilename;
}

// The suffix is added to the whole relative name, so the metadata folder repeats the repository's
// folders: "sub/a.bin" has its sidecar at "sub/a.bin.metadata".
fs::path metadataPath(const fs::path& metadataFolder, std::string_view relativeFilename) {
    checkRelativeFilename(relativeFilename);
    return metadataFolder / (std::string(relativeFilename) + ".metadata");
}

fs::path lockPath(const fs::path& metadataFolder, std::string_view relativeFilename) {
    checkRelativeFilename(relativeFilename);
    return metadataFolder / (std::string(relativeFilename) + ".lock");
}

// Asks for the lock without blocking and retries every 20 ms, because a blocking flock could not
// be ended by the stop token. The folder must exist, as only the file is created. With wait false
// and the lock taken elsewhere, the constructor returns without the lock and descriptor_ is -1.
FileLock::FileLock(const fs::path& path, std::stop_token stopToken, bool wait) {
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(),
                                "Could not create " + path.string());
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock pause(mutex);
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the close below may change errno.
        const int error = errno;
        if (error == EINTR)
            continue;
        // The descriptor is closed here because the destructor does not run for an object whose
        // constructor throws.
        if (error != EWOULDBLOCK || !wait || stopToken.stop_requested()) {
            ::close(descriptor_);
            descriptor_ = -1;
            if (error != EWOULDBLOCK)
                throw std::system_error(error, std::generic_category(),
                                        "Could not lock " + path.string());
            if (!wait)
                return;
            throw CancellationError();
        }
        wake.wait_for(pause, stopToken, std::chrono::milliseconds(20), [] { return false; });
    }
}

// Closing the descriptor releases the lock. The lock file stays on disk: if it were deleted, a
// waiting process could lock the old file while another locks a new one of the same name.
FileLock::~FileLock() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// Cleans up after interrupted runs, on a best-effort basis: a folder that cannot be read ends the
// loop and a file that cannot be removed is passed over. The partial file of the current etag is
// kept, because a transfer can resume from it. Callers hold the file's lock, or files another
// process is writing could vanish.
void removeLeftovers(const fs::path& metadataFolder, std::string_view relativeFilename,
                     std::string_view currentEtag) {
    const fs::path folder = metadataPath(metadataFolder, relativeFilename).parent_path();
    const std::string name = lastSegment(relativeFilename);
    const std::string temporaryPrefix = "." + name + ".metadata.";
    constexpr std::size_t uuidLength = 36;
    const std::string partialPrefix = name + ".";
    const std::string current = partialPrefix + std::string(currentEtag) + ".incomplete";
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string entryName = entry->path().filename().string();
        bool leftover = false;
        if (entryName.starts_with(temporaryPrefix) && entryName.ends_with(".tmp")) {
            // The exact length is required as well. For "a.bin" the prefix has 16 characters, so a
            // match has 16 + 36 + 4 = 56.
            leftover = entryName.size() == temporaryPrefix.size() + uuidLength + 4;
        } else if (entryName.starts_with(partialPrefix) && entryName.ends_with(".incomplete") &&
                   entryName != current) {
            // "<name>.<etag>.incomplete" of another etag; with a dot in the middle it may be
            // another file's ("<name>.x.<etag>.incomplete") and is left alone.
            const auto etag = std::string_view(entryName).substr(
                partialPrefix.size(),
                entryName.size() - partialPrefix.size() - std::string_view(".incomplete").size());
            // For "a.bin" with current etag "e2", the entry "a.bin.e1.incomplete" leaves 19 - 6 -
            // 11 = 2 characters, "e1", and is removed.
            leftover = !etag.empty() && etag.find('.') == std::string_view::npos;
        }
        std::error_code ignored;
        if (leftover)
            fs::remove(entry->path(), ignored);
    }
}

fs::path incompletePath(const fs::path& metadataFolder, std::string_view relativeFilename,
                        std::string_view etag) {
    checkRelativeFilename(relativeFilename);
    checkEtag(etag, relativeFilename);
    return metadataFolder /
           (std::string(relativeFilename) + "." + std::string(etag) + ".incomplete");
}

// An absent sidecar and a broken one both give nothing, so the caller decides without it. A broken
// one is logged and deleted, so that it is not met again on the next run.
std::optional<LocalDownloadFileMetadata> readDownloadMetadata(const fs::path& metadataPath) {
    std::error_code ignored;
    if (!fs::exists(metadataPath, ignored))
        return std::nullopt;
    std::string failure;
    try {
        return parseDownloadMetadata(readWholeFile(metadataPath), metadataPath);
    } catch (const EnvironmentError& error) {
        failure = "Invalid metadata file " + fileURLText(metadataPath) + ": " + error.what();
    } catch (const std::exception& error) {
        failure = "Error reading metadata file " + fileURLText(metadataPath) + ": " + error.what();
    }
    logError(failure + ". Removing it from disk and continuing.");
    std::error_code removal;
    // remove returns false without an error when the file is already gone, which is fine; only a
    // real failure to delete throws.
    if (!fs::remove(metadataPath, removal) && removal)
        throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " +
                                                     removal.message());
    return std::nullopt;
}

// The arguments are written as they are, so they must have passed checkCommit and checkEtag: a
// line break inside one would shift the lines that the parser counts on. The time is in seconds
// since the epoch.
void writeDownloadMetadata(std::string_view commitHash, std::string_view etag,
                           const fs::path& metadataPath) {
    const auto now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    const std::string text = std::string(commitHash) + "\n" + std::string(etag) + "\n" +
                             timestampText(now.count()) + "\n";
    try {
        if (metadataPath.has_parent_path())
            fs::create_directories(metadataPath.parent_path());
        Platform::writeFileAtomically(metadataPath, text);
    } catch (const std::system_error& error) {
        throw EnvironmentError::fileWriteError(
            "Failed to write metadata to " + metadataPath.string() + ": " + error.code().message());
    }
}

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> evp{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// Checks both that the context could be allocated and that the digest could be started, so a
// constructed object is ready for update.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

// Defined here and not in the class, because destroying or moving the context needs its complete
// type, which only this file has.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size());
}

// Finishing a digest ends its context, so a copy is finished instead: the object stays const and
// can take more bytes afterwards.
std::string Sha256::hexDigest() const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                       EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->evp.get()) != 1)
        throw std::runtime_error("SHA-256 is not available");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(copy.get(), digest, &size);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i)
        hex += {digits[digest[i] >> 4], digits[digest[i] & 15]};
    return hex;
}

std::string computeFileHash(const fs::path& file) {
    Sha256 hash;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw HubClientError::fileNotFound(file.filename().string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Left uninitialised, since each read fills the part that is then hashed.
    const auto buffer = std::make_unique_for_overwrite<char[]>(hashChunkSize);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.get(), hashChunkSize);
        // A signal may interrupt the read before any byte arrives; the same read is then simply
        // repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        hash.update({buffer.get(), static_cast<std::size_t>(count)});
    }
    ::close(fd);
    return hash.hexDigest();
}

// Lists the regular files below the folder, in no particular order; a folder that does not exist
// gives an empty list.
std::vector<fs::path> getFileUrls(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored))
        return files;
    for (auto entry = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied);
         entry != fs::recursive_directory_iterator(); ++entry) {
        // Names with a leading dot are left out, folders along with all they hold. This keeps
        // ".cache", and so the sidecars and partial files, out of the list.
        if (entry->path().filename().string().starts_with('.'))
            entry.disable_recursion_pending();
        else if (entry->symlink_status().type() == fs::file_type::regular)
            files.push_back(entry->path());
    }
    return files;
}

} // namespace OndrelCore::Hub
