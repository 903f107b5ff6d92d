// What the user is shown of a failure: the message a standard exception carries, else one
// general sentence, so that no window or status line is left blank. Callable from any thread.
#pragma once

#include <QString>
#include <exception>

namespace Sayloft {

QString failureMessage(const std::exception_ptr& failure);

} // namespace Sayloft
