/*
 * Builds a row of fixed height from one offer and wires its two buttons. The constructor reads the
 * offer once, so a later offer does not change an existing row. The download button opens the
 * address itself, while the close button only calls the checker, whose signal then reports that
 * the offer is gone. Painting adds a light tint beneath the child widgets.
 */
#include "app/ui/UpdateBannerView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include "app/ui/ElidedLabel.h"
#include "app/ui/ViewStyle.h"

namespace Sayloft {
namespace {

using ViewStyle::systemGreen;
using ViewStyle::TextStyle;

// A green disc with a downward arrow, as tall as the text beside it.
QPixmap downloadSymbol(int size, qreal pixelRatio) {
    // The pixmap is sized in device pixels but painted in logical units: size 16 at ratio 2 gives
    // 32 by 32 pixels, still addressed as 0 to 16.
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(systemGreen);
    painter.drawEllipse(QRectF(0, 0, size, size));
    // The arrow is laid out on a grid of 12 units so that it scales with the disc: at size 18 a
    // unit is 1.5, and the shaft runs at x = 9 from y = 4.5 to 12.75.
    const qreal unit = size / 12.0;
    QPen arrow(Qt::white, 1.6 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(arrow);
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(6 * unit, 3 * unit), QPointF(6 * unit, 8.5 * unit));
    QPainterPath head;
    head.moveTo(3.5 * unit, 6.2 * unit);
    head.lineTo(6 * unit, 8.7 * unit);
    head.lineTo(8.5 * unit, 6.2 * unit);
    painter.drawPath(head);
    return pixmap;
}

} // namespace

UpdateBannerView::UpdateBannerView(const UpdateInfo& update, UpdateChecker& updater,
                                   QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(36);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);

    const QFont caption = ViewStyle::font(*this, TextStyle::caption);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(downloadSymbol(QFontMetrics(caption).height(), devicePixelRatioF()));
    row->addWidget(symbol);

    auto* title = new ElidedLabel("Sayloft " + update.version + " is available", this);
    title->setObjectName("title");
    ViewStyle::setFont(*title, TextStyle::caption, QFont::Medium);
    row->addWidget(title);

    // In both branches one item takes the stretch, which keeps the buttons at the right edge.
    if (!update.releaseNotes.isEmpty()) {
        auto* separator = new QLabel(QStringLiteral("·"), this);
        separator->setObjectName("separator");
        separator->setFont(caption);
        ViewStyle::setSecondary(*separator);
        row->addWidget(separator);

        auto* notes = new ElidedLabel(update.releaseNotes, this);
        notes->setObjectName("notes");
        notes->setFont(caption);
        ViewStyle::setSecondary(*notes);
        // The notes give way first: the version and the buttons keep their room.
        notes->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(notes, 1);
    } else {
        row->addStretch(1);
    }

    auto* download = new QPushButton(QStringLiteral("Download →"), this);
    download->setObjectName("download");
    download->setFont(caption);
    download->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Copied, because a click comes long after the constructor's reference may have ended.
    const QUrl address = update.downloadURL;
    connect(download, &QPushButton::clicked, this,
            [address] { QDesktopServices::openUrl(address); });
    row->addWidget(download);

    auto* dismiss = new QToolButton(this);
    dismiss->setObjectName("dismiss");
    dismiss->setText(QStringLiteral("✕"));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    dismiss->setAutoRaise(true);
    ViewStyle::setFont(*dismiss, TextStyle::caption2);
    ViewStyle::setSecondary(*dismiss);
    // The row does not hide itself here; whoever shows it has to react to
    // availableUpdateChanged().
    connect(dismiss, &QToolButton::clicked, &updater, &UpdateChecker::dismiss);
    row->addWidget(dismiss);
}

// At 12 percent opacity the background behind the row still shows through.
void UpdateBannerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor tint = systemGreen;
    tint.setAlphaF(0.12);
    painter.fillRect(rect(), tint);
}

} // namespace Sayloft
