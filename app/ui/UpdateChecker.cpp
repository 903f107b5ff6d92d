/*
 * Fetches a small JSON document, compares its version with the running one and keeps the resulting
 * offer. check() starts a worker that fetches and parses, leaves the answer in a slot guarded by a
 * mutex and posts finishCheck() to the checker's own thread. There the answer is weighed against
 * the running version and the stored dismissals, and the signals go out. The offer itself is
 * touched only on that thread, so it needs no lock; the slot is all that both threads share.
 */
#include "app/ui/UpdateChecker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "app/ui/SLStore.h"
#include "platform/net/HTTPClient.h"

namespace Sayloft {
namespace {

// Redirects the check follows before it gives up.
constexpr int redirectLimit = 3;

// Whether the check may ask the address: https, or plain http to 127.0.0.1 only.
bool askable(const QUrl& url) {
    // The host is compared as text, so a loopback address in another form, such as localhost, is
    // refused over http.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return url.scheme() == "https" || (url.scheme() == "http" && url.host() == "127.0.0.1");
}

// The document's address, or nothing when the base is not https nor http to 127.0.0.1.
std::optional<std::string> documentURL(const QString& serverURL) {
    const QUrl base(serverURL, QUrl::StrictMode);
    if (serverURL.isEmpty() || !askable(base) || !base.query().isEmpty())
        return std::nullopt;
    // Trailing slashes go first so that the join has exactly one: "/app//" becomes
    // "/app/api/version", and an empty path "/api/version".
    QString path = base.path();
    while (path.endsWith('/'))
        path.chop(1);
    QUrl document = base;
    document.setPath(path + "/api/version");
    return document.toString(QUrl::FullyEncoded).toStdString();
}

// The document's body, or nothing when the exchange failed, took longer than the time-out, sent
// more than the cap, or was redirected more than the limit or to an address the check may not
// ask: the rule for the first address holds for every one.
std::optional<std::string> fetch(std::string url, const UpdateCheckerOptions& options,
                                 std::stop_token stop) {
    // One stop source gathers the three reasons to give up: the caller's stop, the deadline and an
    // oversized body. The callback also fires if the caller's stop came before it was registered.
    std::stop_source abandon;
    std::stop_callback forward(stop, [&] { abandon.request_stop(); });
    // Bounds the whole chain of redirects, since the time-out handed to send() starts anew with
    // each request. The predicate stays false, so the wait ends only by time-out or by the stop
    // request of the jthread's destructor, which lets fetch() return without sitting out the rest.
    std::jthread deadline([&](std::stop_token done) {
        std::mutex mutex;
        std::condition_variable_any expired;
        std::unique_lock lock(mutex);
        expired.wait_for(lock, done, options.timeout, [] { return false; });
        if (!done.stop_requested())
            abandon.request_stop();
    });
    std::string body;
    bool tooLong = false;
    std::optional<std::string> location;
    Platform::HTTPStreamHandler handler;
    handler.onResponse = [&](const Platform::HTTPResponse& head) {
        if (head.statusCode >= 300 && head.statusCode <= 399)
            location = head.header("Location");
        return !location;
    };
    handler.onBody = [&](std::string_view bytes) {
        // The subtraction cannot wrap, because body never grows past the cap. With a cap of 65536
        // and 65000 bytes held, a piece of 600 exceeds the 536 left and ends the exchange.
        if (bytes.size() > options.maxDocumentBytes - body.size()) {
            tooLong = true;
            abandon.request_stop();
            return;
        }
        body.append(bytes);
    };
    for (int redirects = 0;; ++redirects) {
        // The handler is shared by all rounds, so a location left from the last one would look
        // like a new redirect.
        location.reset();
        try {
            // Redirects are followed by this loop, not by the client, so that each new address
            // passes askable() before it is requested.
            Platform::send({.url = url, .timeout = options.timeout, .maxRedirects = 0},
                           abandon.get_token(), handler);
        } catch (const std::exception&) {
            return std::nullopt; // every failure of the check is silent
        }
        // send() may also return normally after a stop, and a body cut short must not be taken for
        // the document.
        if (tooLong || abandon.stop_requested())
            return std::nullopt;
        if (!location)
            return body;
        const QUrl next = QUrl(QString::fromStdString(url))
                              .resolved(QUrl(QString::fromStdString(*location), QUrl::StrictMode));
        // Counts redirects already followed: with a limit of 3, a fourth one ends the check after
        // four requests.
        if (redirects == redirectLimit || !askable(next))
            return std::nullopt;
        url = next.toString(QUrl::FullyEncoded).toStdString();
    }
}

// The running version's text, or "0.0.0" when there is none.
std::string runningVersion(const QString& configured) {
    return configured.isEmpty() ? "0.0.0" : configured.toStdString();
}

// The pieces between dots that are decimal integers within 64 bits (an optional sign, then
// digits only), in order.
std::vector<long long> versionNumbers(std::string_view text) {
    std::vector<long long> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The last piece has no dot after it; its end becomes the text's size, and start then
        // moves past it, which ends the loop.
        const auto dot = std::min(text.find('.', start), text.size());
        std::string_view piece = text.substr(start, dot - start);
        start = dot + 1;
        // from_chars() accepts a minus sign but no plus sign.
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        const std::string_view digits = piece.substr(!piece.empty() && piece.front() == '-');
        // A dropped piece leaves no gap, so later numbers move up: "1.x.4" gives 1 and 4.
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        long long number = 0;
        const auto [end, error] =
            std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (error == std::errc() && end == piece.data() + piece.size())
            numbers.push_back(number);
    }
    return numbers;
}

} // namespace

QString configuredUpdateServer() {
    return QStringLiteral(SAYLOFT_UPDATE_SERVER);
}

QString configuredVersion() {
    return QStringLiteral(SAYLOFT_VERSION);
}

std::optional<UpdateInfo> readUpdateDocument(std::string_view body) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next test.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    const auto entry = document.find("sayloft");
    if (entry == document.end() || !entry->is_object())
        return std::nullopt;
    const auto version = entry->find("version");
    if (version == entry->end() || !version->is_string())
        return std::nullopt;
    const auto address = entry->find("download_url");
    if (address == entry->end() || !address->is_string())
        return std::nullopt;
    // Opened with the desktop's default handler: only web addresses.
    const QUrl url(QString::fromStdString(address->get<std::string>()), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
        url.host().isEmpty())
        return std::nullopt;
    const auto notes = entry->find("release_notes");
    return UpdateInfo{
        .version = QString::fromStdString(version->get<std::string>()),
        .downloadURL = url,
        .releaseNotes = notes != entry->end() && notes->is_string()
                            ? QString::fromStdString(notes->get<std::string>())
                            : QString(),
    };
}

UpdateChecker& UpdateChecker::shared() {
    static UpdateChecker checker(SLStore::shared());
    return checker;
}

UpdateChecker::UpdateChecker(SLStore& store, UpdateCheckerOptions options)
    : store_(store), options_(std::move(options)) {}

// The worker's destructor requests a stop, which reaches the exchange through fetch(), and then
// joins.
UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::check() {
    const auto url = documentURL(options_.serverURL);
    if (!url) {
        // Queued so that the signal comes after check() has returned, as it does when a worker
        // runs.
        QMetaObject::invokeMethod(this, &UpdateChecker::checkFinished, Qt::QueuedConnection);
        return;
    }
    // The worker gets copies of the address and options. Assigning to worker_ stops and joins the
    // thread of an earlier check.
    worker_ = std::jthread([this, url = *url, options = options_](std::stop_token stop) {
        const auto body = fetch(url, options, stop);
        auto offer = body ? readUpdateDocument(*body) : std::nullopt;
        {
            const std::lock_guard lock(fetchedMutex_);
            fetched_ = std::move(offer);
        }
        QMetaObject::invokeMethod(this, &UpdateChecker::finishCheck, Qt::QueuedConnection);
    });
}

void UpdateChecker::finishCheck() {
    std::optional<UpdateInfo> offer;
    {
        const std::lock_guard lock(fetchedMutex_);
        // Emptying the slot keeps an answer from being handled twice.
        offer = std::exchange(fetched_, std::nullopt);
    }
    consider(offer);
    emit checkFinished();
}

// An answer that is missing, not newer or dismissed leaves an earlier offer standing.
void UpdateChecker::consider(const std::optional<UpdateInfo>& offer) {
    if (!offer || !isNewer(offer->version.toStdString(), runningVersion(options_.runningVersion)))
        return;
    if (!store_.isUpdateDismissed(offer->version))
        setAvailableUpdate(offer);
}

void UpdateChecker::dismiss() {
    // The version must be stored before the offer that holds it is cleared.
    if (availableUpdate_)
        store_.setUpdateDismissed(availableUpdate_->version);
    setAvailableUpdate(std::nullopt);
}

void UpdateChecker::setAvailableUpdate(std::optional<UpdateInfo> update) {
    // All three fields count, so changed notes for the same version are announced again. The value
    // is set before the signal, so slots read the new one.
    if (update == availableUpdate_)
        return;
    availableUpdate_ = std::move(update);
    emit availableUpdateChanged();
}

// The first differing position decides: 1.10 beats 1.9 because 10 > 9, while 1.2 and 1.2.0 are
// equal and so not newer.
bool UpdateChecker::isNewer(std::string_view candidate, std::string_view running) {
    const auto offered = versionNumbers(candidate);
    const auto current = versionNumbers(running);
    for (std::size_t i = 0; i < std::max(offered.size(), current.size()); ++i) {
        const long long a = i < offered.size() ? offered[i] : 0;
        const long long b = i < current.size() ? current[i] : 0;
        if (a != b)
            return a > b;
    }
    return false;
}

} // namespace Sayloft
