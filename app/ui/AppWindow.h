// One of the application's windows: a titled top-level window with a close button and no
// minimise button, hosting one view. Closing it with its title-bar button only hides it, so that
// its owner can show the same window, with the same view, again. GUI thread only.
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace Sayloft {

class AppWindow : public QWidget {
public:
    struct Style {
        QString title;
        // Resizable windows start at `size` (or the view's size hint); the others are as big as
        // their view, which `size`, when given, fixes.
        std::optional<QSize> size;
        bool resizable = false;
    };

    AppWindow(std::unique_ptr<QWidget> content, const Style& style);

    QWidget* content() const { return content_; }
    bool isResizable() const { return resizable_; }

    // Called when the window is about to close by any road, before it hides; absent: nothing.
    void setWillClose(std::function<void()> willClose) { willClose_ = std::move(willClose); }

    // Shown, made the active window, raised above the others and centred on its screen with
    // its title bar on the screen.
    void present();
    // Brings the shown (or hidden) window back to the front.
    void bringToFront();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* content_;
    bool resizable_;
    std::function<void()> willClose_;
};

} // namespace Sayloft
