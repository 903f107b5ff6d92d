// The one-line strip at the top of the capture panel that offers a newer version: its download
// address opens in the browser, and the close button dismisses that version for good. Shows the
// server's texts as plain text, cut to one line. GUI thread only.
#pragma once

#include <QWidget>

#include "app/ui/UpdateChecker.h"

namespace Sayloft {

class UpdateBannerView : public QWidget {
public:
    // Children: the labels "title", "separator" and "notes" (those two only when there are
    // notes), the buttons "download" and "dismiss".
    UpdateBannerView(const UpdateInfo& update, UpdateChecker& updater, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace Sayloft
