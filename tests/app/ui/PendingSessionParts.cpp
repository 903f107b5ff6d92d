// Stand-ins, until the sessions' own land, for the two session calls the windows make: the
// live session's stop and the transcript saver's save-as. Weak, so the real ones win.
#include <fstream>

#include "app/sessions/LiveTranscriptionSession.h"
#include "app/sessions/TranscriptSaver.h"

namespace Sayloft {

__attribute__((weak)) void LiveTranscriptionSession::stop(Completion done) {
    done(nullptr);
}

__attribute__((weak)) std::optional<std::filesystem::path>
TranscriptSaver::saveAs(const QString& text, const std::optional<QString>& suggestedName,
                        const SavePanel& panel) {
    const auto file = panel(suggestedName.value_or(QStringLiteral("Transcript.txt")), {});
    if (file) {
        std::ofstream(*file, std::ios::binary) << text.toStdString();
    }
    return file;
}

} // namespace Sayloft
