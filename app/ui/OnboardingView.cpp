/*
 * Builds a fixed-size window of stacked pages under a row of dots and above two buttons, and
 * drives it from four fields: step_, micGranted_, screenGranted_ and reading_. The button handlers
 * and the permission reading change these fields and then call updateControls(), which sets the
 * page, dots, titles and permission rows from them. A reading goes from showEvent() or a "Try
 * Again" press to refreshPermissionState(), through a worker thread that runs the probe, and back
 * to applyPermissions() on the GUI thread. The constructor has to create the pages and buttons
 * before its first updateControls(), which uses them unchecked.
 */
#include "app/ui/OnboardingView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/sessions/GuiThread.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/PermissionPreflight.h"
#include "app/ui/SLStore.h"
#include "app/ui/Symbols.h"
#include "app/ui/ViewStyle.h"
#include "app/ui/WindowKeys.h"

namespace Sayloft {
namespace {

// The label colour of the palette, faded for secondary and tertiary texts and for fills.
QColor faded(const QWidget* widget, qreal opacity) {
    // The alpha is replaced, not multiplied, so the result has exactly this opacity whatever the
    // palette's colour had.
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(opacity);
    return colour;
}
// Opacities to pass to faded(), not colours.
constexpr qreal secondary = 0.62;
constexpr qreal tertiary = 0.48;

QColor accent(const QWidget* widget) {
    return widget->palette().color(QPalette::Highlight);
}

// The floor of 7 points keeps small fonts legible: a base of 10 times 0.85 gives 8.5, but a base
// of 8 would give 6.8 and gets 7. It also covers a base font sized in pixels, whose pointSizeF()
// is -1 and would otherwise give a negative size.
QFont scaled(const QFont& base, qreal factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPointSizeF(std::max(7.0, base.pointSizeF() * factor));
    font.setWeight(weight);
    return font;
}
QFont titleFont(const QFont& base) {
    return scaled(base, 1.7, QFont::Bold);
}
QFont headingFont(const QFont& base) {
    return scaled(base, 1.3, QFont::Bold);
}
QFont captionFont(const QFont& base) {
    return scaled(base, 0.85);
}

QLabel* textLabel(const QString& text, const QFont& font, qreal opacity, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Fixed to plain text, so that characters such as "<" or "&" are shown as they are and Qt does
    // not guess at rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    // The faded colour is worked out once and stored in the label's own palette, unlike the
    // painted widgets here, which ask for it at each paint.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, faded(label, opacity));
    label->setPalette(palette);
    return label;
}

// The accent-filled button of the step's main action; disabled, it looks like any other.
void makeProminent(QPushButton* button) {
    QPalette palette = button->palette();
    // The Disabled group is left alone, which is what gives a disabled button its ordinary look.
    // Fill and text come from the matching Highlight roles, so both have to be set together to
    // stay readable.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, palette.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText,
                         palette.color(group, QPalette::HighlightedText));
    }
    button->setPalette(palette);
}

// Room at the sides of a button's text, beyond the little the style gives.
void pad(QPushButton* button, int room) {
    // The hint is measured now, so text and font must be set before this call. With a hint of 90
    // and a room of 12 the button is never narrower than 102, even if its text gets shorter later.
    button->setMinimumWidth(button->sizeHint().width() + room);
}

QPushButton* smallButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFont(captionFont(parent->font()));
    // Fixed both ways, so that the layout does not stretch the button across the column; its width
    // is then the minimum that pad() sets below.
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pad(button, 12);
    return button;
}

// One dot per step, the current one in the accent colour.
class ProgressDots : public QWidget {
public:
    ProgressDots(const int& step, QWidget* parent) : QWidget(parent), step_(step) {
        // Four dots of 8 with three gaps of 8 between them: 56 wide, 8 high.
        setFixedSize(OnboardingView::totalSteps * diameter + (OnboardingView::totalSteps - 1) * gap,
                     diameter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < OnboardingView::totalSteps; ++i) {
            // The other dots get an opacity of 0.62 * 0.3, about 0.19.
            painter.setBrush(i == step_ ? accent(this) : faded(this, secondary * 0.3));
            // Dot i starts at 16 * i, so the last one covers 48 to 56 and ends at the widget's
            // edge.
            painter.drawEllipse(QRectF(i * (diameter + gap), 0, diameter, diameter));
        }
    }

private:
    static constexpr int diameter = 8;
    static constexpr int gap = 8;
    // Refers to the view's own counter, so the int must outlive this widget. There is no setter:
    // after a change of step an update() is enough, as paintEvent() reads the new value.
    const int& step_;
};

// The faintly filled rounded box that holds a permission's state.
class StatusBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(faded(this, 0.07));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// A step's page: 32 points of margin at the sides, 24 above and below.
QVBoxLayout* pageLayout(QWidget* page, int spacing) {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(spacing);
    return column;
}

// The heading of a permission step: its symbol beside its name.
QWidget* heading(Symbol symbol, const QString& text, QWidget* page) {
    auto* row = new QWidget(page);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QFont font = headingFont(page->font());
    // The symbol is sized by the line height of the heading's font, so the two stay matched when
    // the base font changes.
    layout->addWidget(symbolLabel(symbol, QFontMetrics(font).height(),
                                  page->palette().color(QPalette::WindowText), row));
    layout->addWidget(textLabel(text, font, 1, row), 1);
    return row;
}

// The page of the first or the last step: a large symbol, the title and the text, and a caption
// when there is one, in a centred column.
QWidget* centredPage(Symbol symbol, const QColor& colour, const QString& title, const QString& text,
                     const QString& caption, QWidget* steps) {
    auto* page = new QWidget(steps);
    auto* column = pageLayout(page, 14);
    // This stretch and the equal one at the end share the spare height, which centres the content
    // vertically.
    column->addStretch(1);
    column->addWidget(symbolLabel(symbol, 56, colour, page), 0, Qt::AlignHCenter);
    auto* titleLabel = textLabel(title, titleFont(page->font()), 1, page);
    titleLabel->setAlignment(Qt::AlignHCenter);
    column->addWidget(titleLabel);
    auto* body = textLabel(text, page->font(), secondary, page);
    body->setAlignment(Qt::AlignHCenter);
    body->setContentsMargins(8, 0, 8, 0);
    column->addWidget(body);
    // Without a caption no label is added at all, as an empty one would still take up a line and
    // the column's spacing.
    if (!caption.isEmpty()) {
        auto* below = textLabel(caption, captionFont(page->font()), tertiary, page);
        below->setAlignment(Qt::AlignHCenter);
        column->addWidget(below);
    }
    column->addStretch(1);
    return page;
}

} // namespace

OnboardingView::OnboardingView(SLStore& store, std::function<void()> onFinish,
                               OnboardingOptions options, QWidget* parent)
    : QWidget(parent), store_(store), onFinish_(std::move(onFinish)), options_(std::move(options)) {
    // The flags apply only when the view is a window of its own; with a parent it stays an
    // embedded widget. CustomizeWindowHint turns off the default decorations, leaving the title
    // and the close button, without minimise or maximise.
    if (!parent)
        setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Sayloft"));
    setFixedSize(520, 460);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 24, 0, 0);
    column->setSpacing(0);

    dots_ = new ProgressDots(step_, this);
    column->addWidget(dots_, 0, Qt::AlignHCenter);

    steps_ = new QStackedWidget(this);
    steps_->setObjectName("steps");
    column->addWidget(steps_, 1);
    // The order of these calls defines the step numbers: updateControls() uses step_ as the
    // stack's index, and the checks for step 1 (microphone) and step 2 (other apps' audio) rely on
    // it, as does the list of titles.
    buildWelcome();
    buildMicrophone();
    buildScreenRecording();
    buildDone();

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::WindowText, faded(this, 0.15));
    divider->setPalette(dividerPalette);
    column->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 16, 16, 16);
    back_ = new QPushButton(QStringLiteral("Back"), this);
    back_->setObjectName("back");
    connect(back_, &QPushButton::clicked, this, &OnboardingView::pressBack);
    buttons->addWidget(back_);
    buttons->addStretch(1);
    primary_ = new QPushButton(this);
    primary_->setObjectName("primary");
    // Keeps the button from changing width between the shorter titles as the steps go by.
    primary_->setMinimumWidth(110);
    makeProminent(primary_);
    connect(primary_, &QPushButton::clicked, this, &OnboardingView::pressPrimary);
    buttons->addWidget(primary_);
    column->addLayout(buttons);

    // Return and the keypad's Enter are different keys to Qt. Both go through click(), which does
    // nothing on a disabled button, so the keyboard cannot pass the microphone step either.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter})
        connect(new QShortcut(key, this), &QShortcut::activated, primary_, &QPushButton::click);
    // Harmless on the first and last steps, where pressBack() returns without a change.
    WindowKeys::onEscape(this, [this] { pressBack(); });

    // Must come after the pages and both buttons exist. No permission has been read yet, so both
    // rows start out as missing.
    updateControls();
}

// Destroying reader_ joins its thread. The worker takes no stop token, so this lasts until a probe
// in progress has returned.
OnboardingView::~OnboardingView() = default;

void OnboardingView::buildWelcome() {
    steps_->addWidget(centredPage(
        Symbol::microphone, accent(this), QStringLiteral("Welcome to Sayloft"),
        QStringLiteral("A tiny system-tray transcriber. Microphone or any app's audio → clipboard. "
                       "Whisper runs locally — nothing leaves your computer."),
        QStringLiteral("This setup takes about 30 seconds."), steps_));
}

// The box that holds a permission's state, with the button that reads it again; `row.whileMissing`,
// empty, goes below it.
QWidget* OnboardingView::buildStatusBox(PermissionRow& row, QWidget* page) {
    auto* box = new StatusBox(page);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    // The row's pointers do not own anything; the widgets belong to their Qt parents. Symbol and
    // status stay blank until updateControls() fills them in.
    row.symbol = new QLabel(box);
    layout->addWidget(row.symbol);
    row.status = textLabel({}, font(), 1, box);
    // textLabel() turns wrapping on; the state is to stay on one line beside the stretch.
    row.status->setWordWrap(false);
    layout->addWidget(row.status);
    layout->addStretch(1);
    row.grant = new QPushButton(QStringLiteral("Try Again"), box);
    makeProminent(row.grant);
    pad(row.grant, 20);
    // Nothing here asks the user: a permission is granted when the sound server answers, so
    // all there is to do is to start one and read the state again.
    connect(row.grant, &QPushButton::clicked, this, &OnboardingView::refreshPermissionState);
    layout->addWidget(row.grant);
    // A child of the page, not of the box, and not yet in any layout: the caller fills it and adds
    // it to the column. Holding the advice in one widget lets updateControls() hide it all with a
    // single call.
    row.whileMissing = new QWidget(page);
    auto* below = new QVBoxLayout(row.whileMissing);
    below->setContentsMargins(0, 0, 0, 0);
    below->setSpacing(8);
    return box;
}

// Only SoundSettingsError becomes a message to the user; an exception of another type is passed on
// to the caller.
void OnboardingView::openSoundSettings(void (*open)()) {
    try {
        open();
    } catch (const SoundSettingsError& error) {
        tellUser(QString::fromStdString(error.what()), this);
    }
}

void OnboardingView::buildMicrophone() {
    auto* page = new QWidget(steps_);
    auto* column = pageLayout(page, 16);
    column->addWidget(heading(Symbol::microphone, QStringLiteral("Microphone"), page));
    column->addWidget(
        textLabel(QStringLiteral("Sayloft needs the microphone to record audio from you."), font(),
                  secondary, page));
    microphone_.grantedText = QStringLiteral("A sound server is answering");
    // Has to run before the lines below, since it is what sets the row's status, grant and
    // whileMissing pointers.
    column->addWidget(buildStatusBox(microphone_, page));
    microphone_.status->setObjectName("microphoneStatus");
    microphone_.grant->setObjectName("grantMicrophone");
    // The cast is unchecked and relies on buildStatusBox() giving whileMissing a QVBoxLayout;
    // change the two together.
    auto* below = static_cast<QVBoxLayout*>(microphone_.whileMissing->layout());
    below->addWidget(textLabel(QString::fromUtf8(PermissionWatch::startOne), captionFont(font()),
                               tertiary, microphone_.whileMissing));
    auto* settings = smallButton(QStringLiteral("Open Microphone Settings"),
                                 "openMicrophoneSettings", microphone_.whileMissing);
    connect(settings, &QPushButton::clicked, this,
            [this] { openSoundSettings(PermissionPreflight::openMicrophoneSettings); });
    below->addWidget(settings);
    // This step cannot be left forward, and a click on the icon comes back to it: the way to
    // what needs no sound server, here and from the icon.
    below->addSpacing(8);
    below->addWidget(textLabel(
        QStringLiteral("Files can be transcribed all the same, without a sound server: press "
                       "Transcribe a File, or at any time right-click the Sayloft icon in the "
                       "system tray and choose “New Recording…”, then “Transcribe File”."),
        captionFont(font()), secondary, microphone_.whileMissing));
    auto* file = smallButton(QStringLiteral("Transcribe a File…"), "transcribeAFile",
                             microphone_.whileMissing);
    // The option is looked up at the press, and an empty one makes the press do nothing.
    connect(file, &QPushButton::clicked, this, [this] {
        if (options_.transcribeFile)
            options_.transcribeFile();
    });
    below->addWidget(file);
    column->addWidget(microphone_.whileMissing);
    // Takes up the height that is freed when whileMissing is hidden, so the heading and the box
    // stay at the top.
    column->addStretch(1);
    steps_->addWidget(page);
}

void OnboardingView::buildScreenRecording() {
    auto* page = new QWidget(steps_);
    auto* column = pageLayout(page, 16);
    column->addWidget(heading(Symbol::speaker, QStringLiteral("App / System Audio"), page));
    column->addWidget(textLabel(
        QStringLiteral("Transcribing audio coming out of other apps (a call, a web browser, "
                       "music…) needs no permission here: the sound server provides it. Sayloft "
                       "never records video — just audio. You can skip this and use the "
                       "microphone alone."),
        font(), secondary, page));
    screenRecording_.grantedText = QStringLiteral("Other apps' audio available");
    column->addWidget(buildStatusBox(screenRecording_, page));
    screenRecording_.status->setObjectName("screenRecordingStatus");
    screenRecording_.grant->setObjectName("grantScreenRecording");
    auto* below = static_cast<QVBoxLayout*>(screenRecording_.whileMissing->layout());
    below->addWidget(textLabel(QString::fromUtf8(PermissionWatch::startOne), captionFont(font()),
                               tertiary, screenRecording_.whileMissing));
    // The buttons have whileMissing as their parent, so they are hidden along with the text above
    // them.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* settings = smallButton(QStringLiteral("Open Sound Settings"),
                                 "openScreenRecordingSettings", screenRecording_.whileMissing);
    connect(settings, &QPushButton::clicked, this,
            [this] { openSoundSettings(PermissionPreflight::openScreenRecordingSettings); });
    buttons->addWidget(settings);
    auto* restart =
        smallButton(QStringLiteral("Restart Sayloft"), "restart", screenRecording_.whileMissing);
    connect(restart, &QPushButton::clicked, this, [this] {
        if (options_.relaunch)
            options_.relaunch();
    });
    buttons->addWidget(restart);
    buttons->addStretch(1);
    below->addLayout(buttons);
    column->addWidget(screenRecording_.whileMissing);
    column->addStretch(1);
    steps_->addWidget(page);
}

void OnboardingView::buildDone() {
    steps_->addWidget(centredPage(
        Symbol::checkmarkDisc, ViewStyle::systemGreen, QStringLiteral("You're set"),
        QStringLiteral("Sayloft lives in your system tray next to the clock. Click the mic icon "
                       "to record. The transcript lands on your clipboard the moment you stop."),
        {}, steps_));
}

void OnboardingView::present() {
    // The view itself when it has no parent, otherwise the window that contains it. Showing a
    // hidden window leads to showEvent() and so to a new reading; one already visible is only
    // raised and activated.
    QWidget* shown = window();
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only a show of our own brings the view on screen; the window system's (a window given
    // back its place on the desktop) does not.
    if (event->spontaneous())
        return;
    refreshPermissionState();
}

void OnboardingView::refreshPermissionState() {
    // Also protects the assignment to reader_ below: assigning over a running jthread joins it
    // first, which would block the GUI thread for the length of a probe. reading_ is cleared only
    // once the worker has posted its answer, so by then there is next to nothing left to wait for.
    if (reading_)
        return;
    reading_ = true;
    updateControls();
    // The worker gets its own copy of the probe and does not touch the view's members. The
    // QPointer is only carried through the thread and tested on the GUI thread, where it is null
    // if the view was deleted before the answer arrived.
    reader_ = std::jthread([view = QPointer<OnboardingView>(this), probe = options_.probe] {
        const PermissionState state = probe();
        postToGuiThread([view, state] {
            if (view)
                view->applyPermissions(state);
        });
    });
}

void OnboardingView::applyPermissions(const PermissionState& state) {
    // The state lists what is missing, so a permission counts as granted when it is absent from
    // the list: {microphone} gives micGranted_ false and screenGranted_ true, an empty list gives
    // both true.
    const auto lacks = [&](RequiredPermission permission) {
        return std::ranges::find(state.missing, permission) != state.missing.end();
    };
    // Cleared before updateControls(), which enables "Try Again" from it, and before the signal,
    // so that a receiver can ask for another reading at once. The step is left as it is, even if a
    // permission has gone since.
    reading_ = false;
    micGranted_ = !lacks(RequiredPermission::microphone);
    screenGranted_ = !lacks(RequiredPermission::screenRecording);
    updateControls();
    emit permissionsRead();
}

void OnboardingView::pressPrimary() {
    if (step_ + 1 == totalSteps) {
        // Stored before the callback, which may close the window.
        store_.setHasCompletedOnboarding(true);
        if (onFinish_)
            onFinish_();
        return;
    }
    // The same condition that disables the button in updateControls(), repeated here so that the
    // rule does not depend on the button's state.
    if (step_ == 1 && !micGranted_)
        return;
    // Cannot pass the last page: at step 3 the branch above has already returned.
    ++step_;
    updateControls();
}

void OnboardingView::pressBack() {
    // Only steps 1 and 2 lead back, the same range in which the button is visible; the check is
    // needed because Escape comes here too.
    if (step_ < 1 || step_ >= totalSteps - 1)
        return;
    --step_;
    updateControls();
}

// Sets everything from the fields without changing them, so it can be called after any change and
// as often as needed.
void OnboardingView::updateControls() {
    steps_->setCurrentIndex(step_);
    // The dots hold a reference to step_ and are not told of a change, so they need a repaint.
    dots_->update();
    back_->setVisible(step_ >= 1 && step_ < totalSteps - 1);
    // Indexed by step_, so the titles must stay in the order in which the pages were added.
    static const QString titles[totalSteps] = {"Get Started", "Continue", "Continue",
                                               "Open Sayloft"};
    // Only the wording differs: a press on step 2 moves on whether or not the permission is there.
    primary_->setText(step_ == 2 && !screenGranted_ ? QStringLiteral("Skip for Now")
                                                    : titles[step_]);
    primary_->setEnabled(step_ != 1 || micGranted_);
    const int symbolSize = QFontMetrics(font()).height() + 4;
    // The row goes in as a pointer, so that the loop changes the members themselves and not
    // copies.
    for (auto [row, granted] :
         {std::pair{&microphone_, micGranted_}, std::pair{&screenRecording_, screenGranted_}}) {
        row->symbol->setPixmap(granted ? symbolPixmap(Symbol::checkmarkDisc, symbolSize,
                                                      ViewStyle::systemGreen, devicePixelRatioF())
                                       : symbolPixmap(Symbol::ring, symbolSize,
                                                      faded(this, secondary), devicePixelRatioF()));
        row->status->setText(granted ? row->grantedText
                                     : QString::fromUtf8(PermissionWatch::noSoundServer));
        row->grant->setVisible(!granted);
        // Disabled while a reading is under way; until the answer comes, the row goes on showing
        // the previous one.
        row->grant->setEnabled(!reading_);
        row->whileMissing->setVisible(!granted);
    }
    // Comes last, once the hiding, showing and enabling above have settled which controls are
    // available.
    WindowKeys::settleFocus(this);
}

} // namespace Sayloft
