// How the capture panel's window learns that it was closed, whichever road closed it: the panel
// writing false to its presentation binding, or the user's close button (the window tells
// windowWillClose()). GUI thread only.
#pragma once

#include <functional>
#include <memory>

namespace Sayloft {

class PresentedBinding {
public:
    // A two-way boolean handed to the panel: reading gives isPresented(); writing stores the
    // value and, when it is false, calls the onClose given to the binding() that made it.
    struct Binding {
        std::function<bool()> get;
        std::function<void(bool)> set;
    };

    bool isPresented() const { return *isPresented_; }
    void setPresented(bool presented) { *isPresented_ = presented; }

    // Keeps `onClose` (dropping an earlier one) and gives the binding. The binding outlives
    // nothing: it shares the flag, not this object.
    Binding binding(std::function<void()> onClose);
    void clearOnClose() { onClose_ = nullptr; }

    // The window is closing: not presented any more, and onClose, if any, is called.
    void windowWillClose();

private:
    std::shared_ptr<bool> isPresented_ = std::make_shared<bool>(true);
    std::function<void()> onClose_;
};

} // namespace Sayloft
