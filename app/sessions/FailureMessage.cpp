/*
 * Asks for the failure's description and puts a fixed sentence in its place when that comes back
 * empty.
 */
#include "app/sessions/FailureMessage.h"

#include <string>

#include "core/support/FoundationExtensions.h"

namespace Sayloft {

QString failureMessage(const std::exception_ptr& failure) {
    const std::string message = OndrelCore::descriptionOf(failure, "");
    return message.empty() ? QStringLiteral("An unexpected error occurred.")
                           : QString::fromStdString(message);
}

} // namespace Sayloft
