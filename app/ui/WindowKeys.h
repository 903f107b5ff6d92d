// What the keyboard does in the application's windows: Escape, Return and keypad Enter,
// Ctrl+Return, and where the keyboard focus stands. A rule given to a view holds in whatever
// window the view is shown in, whether a control inside it has the focus or none has. GUI thread
// only.
#pragma once

#include <functional>

class QPushButton;
class QWidget;

namespace Sayloft::WindowKeys {

// Escape that nothing inside the view's window took runs `action`, the window's own answer to
// it. An open drop-down, menu or dialog gets the key first and closes; only the next Escape
// reaches the window.
void onEscape(QWidget* view, std::function<void()> action);
// Escape closes the view's window as its title-bar button does: it hides, and a recording it
// shows goes on.
void closeOnEscape(QWidget* view);
// Return and keypad Enter press the view's buttons as a dialog's do: the focused button (one that
// is not a choice that stays on or off), else the view's main one, its default push button
// (QPushButton::setDefault) that is shown and enabled. A text field, read-only too, keeps the
// key, and so does an open list.
void pressDefaultOnReturn(QWidget* view);
// A push button that Ctrl+Return presses while it is shown and enabled.
void setDefaultAction(QPushButton* button);

// Keeps the keyboard focus of the view's window on a control the user sees: when it stands on a
// control of the view that is hidden or disabled, or on none, it goes to the view's main button,
// or, when the view shows none, to no control at all (the keys then reach the window itself).
// Called whenever the view has shown, hidden, enabled or disabled its controls.
void settleFocus(QWidget* view);
// Gives the keyboard focus to the main button of a window whose work ended, the first time it is
// seen so (`given` remembers it), so that Return, Enter or Space acts on it.
void focusWhenFinished(QPushButton* button, bool finished, bool& given);

} // namespace Sayloft::WindowKeys
