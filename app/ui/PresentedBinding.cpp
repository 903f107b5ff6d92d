/*
 * Shares one presented flag between the panel's binding and the window, and runs the close
 * callback from either side.
 */
#include "app/ui/PresentedBinding.h"

#include <utility>

namespace Sayloft {

PresentedBinding::Binding PresentedBinding::binding(std::function<void()> onClose) {
    onClose_ = onClose;
    auto flag = isPresented_;
    return {[flag] { return *flag; },
            [flag, onClose = std::move(onClose)](bool presented) {
                *flag = presented;
                if (!presented && onClose)
                    onClose();
            }};
}

void PresentedBinding::windowWillClose() {
    *isPresented_ = false;
    if (onClose_) {
        // The copy keeps the callable alive should it call clearOnClose() or binding() while it
        // runs.
        const auto onClose = onClose_;
        onClose();
    }
}

} // namespace Sayloft
