// Hands work from any thread to the GUI thread, the thread of the application object, where it
// runs after everything posted before it. Callable from any thread while the application object
// lives; without one, the work is dropped.
#pragma once

#include <functional>

namespace Sayloft {

void postToGuiThread(std::function<void()> work);

} // namespace Sayloft
