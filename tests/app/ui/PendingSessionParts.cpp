// A stand-in, until the live session's own lands, for the live session's stop, which the live
// window calls. Weak, so the real one wins.
#include "app/sessions/LiveTranscriptionSession.h"

namespace Sayloft {

__attribute__((weak)) void LiveTranscriptionSession::stop(Completion done) {
    done(nullptr);
}

} // namespace Sayloft
