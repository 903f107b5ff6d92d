#include "app/ui/UpdateBannerView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

namespace Sayloft {
namespace {

const QColor systemGreen(0x34, 0xC7, 0x59);

// A label of one line of plain text that ends in "…" where its room ends. It asks for the room
// of the whole text and makes do with that of the ellipsis.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), text_(text.simplified()) {
        setTextFormat(Qt::PlainText);
        setText(text_);
    }

    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text_), QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QStringLiteral("…")),
                QLabel::minimumSizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(text_, Qt::ElideRight, width()));
    }

private:
    QString text_;
};

QFont captionFont(const QFont& base, int sizeDrop, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPointSizeF(std::max(7.0, base.pointSizeF() - sizeDrop));
    font.setWeight(weight);
    return font;
}

// A green disc with a downward arrow, as tall as the text beside it.
QPixmap downloadSymbol(int size, qreal pixelRatio) {
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(systemGreen);
    painter.drawEllipse(QRectF(0, 0, size, size));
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

void setSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    const QColor secondary = palette.color(QPalette::PlaceholderText);
    palette.setColor(QPalette::WindowText, secondary);
    palette.setColor(QPalette::ButtonText, secondary);
    widget->setPalette(palette);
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

    const QFont caption = captionFont(font(), 1);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(downloadSymbol(QFontMetrics(caption).height(), devicePixelRatioF()));
    row->addWidget(symbol);

    auto* title = new ElidedLabel("Sayloft " + update.version + " is available", this);
    title->setObjectName("title");
    title->setFont(captionFont(font(), 1, QFont::Medium));
    row->addWidget(title);

    if (!update.releaseNotes.isEmpty()) {
        auto* separator = new QLabel(QStringLiteral("·"), this);
        separator->setObjectName("separator");
        separator->setFont(caption);
        setSecondary(separator);
        row->addWidget(separator);

        auto* notes = new ElidedLabel(update.releaseNotes, this);
        notes->setObjectName("notes");
        notes->setFont(caption);
        setSecondary(notes);
        // The notes give way first: the version and the buttons keep their room.
        notes->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(notes, 1);
    } else {
        row->addStretch(1);
    }

    auto* download = new QPushButton(QStringLiteral("Download →"), this);
    download->setObjectName("download");
    download->setFont(captionFont(font(), 1));
    download->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const QUrl address = update.downloadURL;
    connect(download, &QPushButton::clicked, this,
            [address] { QDesktopServices::openUrl(address); });
    row->addWidget(download);

    auto* dismiss = new QToolButton(this);
    dismiss->setObjectName("dismiss");
    dismiss->setText(QStringLiteral("✕"));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    dismiss->setAutoRaise(true);
    dismiss->setFont(captionFont(font(), 2));
    setSecondary(dismiss);
    connect(dismiss, &QToolButton::clicked, &updater, &UpdateChecker::dismiss);
    row->addWidget(dismiss);
}

void UpdateBannerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor tint = systemGreen;
    tint.setAlphaF(0.12);
    painter.fillRect(rect(), tint);
}

} // namespace Sayloft
