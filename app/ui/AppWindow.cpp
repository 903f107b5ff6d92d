#include "app/ui/AppWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace Sayloft {

AppWindow::AppWindow(std::unique_ptr<QWidget> content, const Style& style)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint |
                           (style.resizable ? Qt::WindowMaximizeButtonHint : Qt::WindowFlags())),
      content_(content.release()), resizable_(style.resizable) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(style.title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    if (resizable_) {
        resize(style.size.value_or(content_->sizeHint()));
    } else {
        // The window keeps its view's size, and follows it when the view changes its own.
        if (style.size)
            content_->setFixedSize(*style.size);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->activate();
    }
}

void AppWindow::present() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    bringToFront();
}

void AppWindow::bringToFront() {
    show();
    raise();
    activateWindow();
}

void AppWindow::closeEvent(QCloseEvent* event) {
    if (willClose_) {
        const auto willClose = willClose_;
        willClose();
    }
    event->accept();
}

} // namespace Sayloft
