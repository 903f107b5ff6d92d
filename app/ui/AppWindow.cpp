#include "app/ui/AppWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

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
    // Placed once shown: a view sizes itself as it comes on screen (the capture panel reads the
    // settings then), and the frame's title bar counts, so that it is never above the screen.
    bringToFront();
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins frameMargins(geometry().left() - frameGeometry().left(),
                                geometry().top() - frameGeometry().top(),
                                frameGeometry().right() - geometry().right(),
                                frameGeometry().bottom() - geometry().bottom());
    QRect frame = QRect(QPoint(), size()).marginsAdded(frameMargins);
    frame.moveCenter(available.center());
    frame.moveTop(std::max(frame.top(), available.top()));
    frame.moveLeft(std::max(frame.left(), available.left()));
    move(frame.topLeft());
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
