#include "app/ui/WindowKeys.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <QWidget>

namespace Sayloft::WindowKeys {
namespace {

// Whether the key being pressed belongs to a popup (a drop-down, a menu) that was open when the
// key came. A drop-down closes already when it is asked whether it wants the key (Escape, or the
// Return that chooses an item), and the key press itself then goes on to the window below: it
// must do nothing more there. Watches the application's events for that question, which every
// key press is preceded by.
class PopupKey : public QObject {
public:
    // The application's watch, watching from its first use on.
    static const PopupKey& shared() {
        static const auto* watch = new PopupKey(QCoreApplication::instance());
        return *watch;
    }

    bool current() const { return current_; }

private:
    explicit PopupKey(QObject* application) : QObject(application) {
        application->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The window is asked once for each key press, before anything acts on it; the controls
        // are asked again as the key goes on to them.
        if (event->type() == QEvent::ShortcutOverride && watched->isWindowType())
            current_ = QApplication::activePopupWidget() != nullptr;
        return false;
    }

    bool current_ = false;
};

// Takes the key presses that reach the window the view is shown in: those the focused control
// and the widgets around it left, and those the window gets itself when no control has the
// focus. It follows the view into the window that hosts it, known once the view is shown, and
// leaves alone the keys of an open popup.
class KeyWatch : public QObject {
public:
    explicit KeyWatch(QWidget* view) : QObject(view), view_(view), popupKey_(PopupKey::shared()) {
        view->installEventFilter(this);
        follow();
    }

protected:
    QWidget& view() const { return *view_; }
    // Acts on the key; whether it did.
    virtual bool take(const QKeyEvent& key) = 0;
    // The view is about to be shown, in the window it follows now.
    virtual void showing() {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Show) {
            follow();
            showing();
        }
        if (watched != window_ || event->type() != QEvent::KeyPress || popupKey_.current() ||
            !take(*static_cast<QKeyEvent*>(event)))
            return false;
        event->accept();
        return true;
    }

private:
    void follow() {
        QWidget* window = view_->window();
        if (window == window_)
            return;
        if (window_ && window_ != view_)
            window_->removeEventFilter(this);
        window_ = window;
        if (window != view_)
            window->installEventFilter(this);
    }

    QWidget* view_;
    QPointer<QWidget> window_;
    const PopupKey& popupKey_;
};

class EscapeWatch : public KeyWatch {
public:
    EscapeWatch(QWidget* view, std::function<void()> action)
        : KeyWatch(view), action_(std::move(action)) {}

protected:
    bool take(const QKeyEvent& key) override {
        if (!key.matches(QKeySequence::Cancel))
            return false;
        action_();
        return true;
    }

private:
    std::function<void()> action_;
};

// Whether the widget is shown in its window and can be used.
bool usable(const QWidget& widget) {
    return widget.isVisibleTo(widget.window()) && widget.isEnabled();
}

// The view's main button: its default push button that is shown and enabled.
QPushButton* mainButton(const QWidget& view) {
    for (QPushButton* button : view.findChildren<QPushButton*>())
        if (button->isDefault() && usable(*button))
            return button;
    return nullptr;
}

// A control that takes Return for its own text, to break a line or to end an entry, or that
// keeps it as a field the user reads in.
bool isTextField(const QWidget* widget) {
    for (; widget && !widget->isWindow(); widget = widget->parentWidget())
        if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
            qobject_cast<const QPlainTextEdit*>(widget) ||
            qobject_cast<const QAbstractSpinBox*>(widget))
            return true;
    return false;
}

class ReturnWatch : public KeyWatch {
public:
    using KeyWatch::KeyWatch;

protected:
    // A window that hosts the view drops the focus the view gave before it came in.
    void showing() override { settleFocus(&view()); }

    bool take(const QKeyEvent& key) override {
        if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) ||
            (key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key.isAutoRepeat())
            return false;
        QAbstractButton* target = pressed();
        if (target)
            target->click();
        return target != nullptr;
    }

private:
    QAbstractButton* pressed() const {
        QWidget* focus = view().window()->focusWidget();
        if (focus && focus != &view() && !view().isAncestorOf(focus))
            focus = nullptr;
        // A button that stays on or off is a choice, as a check box is: not pressed by Return.
        auto* button = qobject_cast<QAbstractButton*>(focus);
        if (button && usable(*button) && !button->isCheckable())
            return button;
        if (isTextField(focus))
            return nullptr;
        return mainButton(view());
    }
};

} // namespace

void onEscape(QWidget* view, std::function<void()> action) {
    new EscapeWatch(view, std::move(action));
}

void closeOnEscape(QWidget* view) {
    onEscape(view, [view] { view->window()->close(); });
}

void pressDefaultOnReturn(QWidget* view) {
    new ReturnWatch(view);
}

void setDefaultAction(QPushButton* button) {
    // A shortcut of the button's own: active only while the button is shown and enabled, and
    // pressing it at once (a button's own shortcut clicks a moment later).
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), button);
    QObject::connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
}

void settleFocus(QWidget* view) {
    QWidget* focus = view->window()->focusWidget();
    if (focus && ((focus != view && !view->isAncestorOf(focus)) || usable(*focus)))
        return;
    if (QPushButton* main = mainButton(*view))
        main->setFocus(Qt::OtherFocusReason);
    else if (focus)
        focus->clearFocus();
}

void focusWhenFinished(QPushButton* button, bool finished, bool& given) {
    if (!finished || given || !button->isVisibleTo(button->window())) {
        return;
    }
    given = true;
    button->setFocus(Qt::OtherFocusReason);
}

} // namespace Sayloft::WindowKeys
