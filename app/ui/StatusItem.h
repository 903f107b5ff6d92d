// The application's place in the system tray: an icon that is idle or busy, clicks on it, and a
// menu popped up once per right-click (or Ctrl+click) and never kept. StatusItem is what the tray
// controller sees; SystemTrayStatusItem is the real one over QSystemTrayIcon. GUI thread only.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

namespace Sayloft {

class StatusItem : public QObject {
    Q_OBJECT

public:
    enum class Click { plain, menu };
    enum class Icon { idle, busy };

    virtual void setIcon(Icon icon) = 0;
    // Shows this menu once where the user clicked; the menu goes when it closes.
    virtual void popUp(std::unique_ptr<QMenu> menu) = 0;

    // The tray icon of that state, drawn at every size a tray asks for: a microphone while idle,
    // a red stop button while busy.
    static QIcon trayIcon(Icon icon);

signals:
    void clicked(Sayloft::StatusItem::Click click);
};

// The click that a tray activation with these keyboard modifiers is: a right click, or a left
// click with Ctrl, asks for the menu; a left click is plain; anything else is no click.
std::optional<StatusItem::Click> clickFor(QSystemTrayIcon::ActivationReason reason,
                                          Qt::KeyboardModifiers modifiers);

class SystemTrayStatusItem : public StatusItem {
public:
    // Shows the icon, idle, with the tooltip "Sayloft".
    SystemTrayStatusItem();

    void setIcon(Icon icon) override;
    void popUp(std::unique_ptr<QMenu> menu) override;

private:
    QSystemTrayIcon trayIcon_;
};

} // namespace Sayloft
