// Quitting never throws a recording away: a quit asked for while the store holds a live session
// that has not finished (by the menu, a relaunch, a session manager or a signal) waits until the
// session's own stop() has saved the recording or delivered the transcript, then goes on. A stop
// that fails (the quit's own or one already under way) still ends in the quit, once the session
// kept what it can for the next start. As the event loop ends, a finished transcript that the
// clipboard alone holds (see ClipboardPasteboard) is written to the transcripts folder, and the
// store keeps for the next start's capture panel where it went, or why it could not be written; an
// end of the process that the loop never sees return writes a running live take's transcript so far
// the same way. Installed as an event filter on the application, so that it sees every quit; GUI
// thread only.
#pragma once

#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "app/sessions/LiveTranscriptionSession.h"
#include "app/ui/SLStore.h"

namespace Sayloft {

class ClipboardPasteboard;

class QuitGuard : public QObject {
public:
    // Stops the session and calls `done` once it has delivered: the session's stop().
    using StopSession = std::function<void(LiveTranscriptionSession& session,
                                           LiveTranscriptionSession::Completion done)>;

    // Filters the application's quit requests from now on; `clipboard` is the one the sessions
    // deliver to.
    QuitGuard(SLStore& store, StopSession stopSession,
              std::shared_ptr<ClipboardPasteboard> clipboard);
    ~QuitGuard() override;

    // Whether a quit is waiting for a session to stop.
    bool isStopping() const { return stopping_; }
    // Writes the finished transcript that the clipboard alone holds to the transcripts folder
    // now, which the trace log (and standard error) names; one that cannot be written is traced
    // whole with the system's reason. Either is kept in the store for the next start. A second
    // call finds it written. The quit's own road calls it as the event loop ends; any other end
    // of the program calls it while it still can.
    void writeClipboardTranscript();
    // For an end of the process from inside the event loop, where no session can stop any more:
    // writes the clipboard's transcript, then the transcript so far of the store's live take
    // that has not finished, once its chunks still being transcribed have ended or `deadline`
    // has passed, each told as writeClipboardTranscript tells it.
    void writeAtExit(std::chrono::steady_clock::time_point deadline);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish();
    // Writes the transcript of that kind to the transcripts folder, traces where it went, or
    // why it could not go there with the whole text, and keeps either in the store; whether it
    // was written.
    bool keep(QuitTranscript kind, const QString& transcript);

    SLStore& store_;
    StopSession stopSession_;
    std::shared_ptr<ClipboardPasteboard> clipboard_;
    bool stopping_ = false;
    bool released_ = false;                           // the next quit is the one a stop let through
    std::weak_ptr<LiveTranscriptionSession> session_; // the one a quit waits for
    std::vector<QMetaObject::Connection> connections_;
};

} // namespace Sayloft
