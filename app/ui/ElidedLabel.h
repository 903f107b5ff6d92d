// A label of one line of plain text that shows "…" where its room ends: the text's line breaks
// and tabs become spaces, markup is shown as written, and a long text is its own tooltip; screen
// readers read the whole text. GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace Sayloft {

class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    // Asks for the room of the whole text and makes do with that of the ellipsis.
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr,
                         Qt::TextElideMode mode = Qt::ElideRight);

    // The whole text, as given to setFullText (made one line); text() is what is shown.
    const QString& fullText() const { return fullText_; }
    void setFullText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString fullText_;
    Qt::TextElideMode mode_;
};

} // namespace Sayloft
