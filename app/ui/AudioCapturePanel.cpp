/*
 * Builds the panel in which the user plans a recording or a file transcription and starts it. The
 * constructor makes the widgets of every state once, and refresh() then shows those that fit the
 * current phase, mode, source and permission answer. Handlers change a member and call refresh(),
 * so the members are the truth and the widgets only mirror them. Application lists and permission
 * answers arrive later and take the same road. start() stores the choices and hands a new session
 * to the store, which keeps it beyond the panel's life.
 */
#include "app/ui/AudioCapturePanel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "app/capture/RecordingFile.h"
#include "app/capture/SystemAudioRecorder.h"
#include "app/capture/Trace.h"
#include "app/engine/StandInModel.h"
#include "app/engine/WhisperEngine.h"
#include "app/sessions/FailureMessage.h"
#include "app/sessions/GuiThread.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/AudioFileDialog.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/SLStore.h"
#include "app/ui/Symbols.h"
#include "app/ui/UpdateBannerView.h"
#include "app/ui/UpdateChecker.h"
#include "app/ui/ViewStyle.h"
#include "app/ui/WindowKeys.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {
namespace {

using ViewStyle::TextStyle;

constexpr int panelWidth = 420;
// The position here becomes the button id in the mode row, and that id is cast to and from
// CaptureMode. The order must therefore match the numeric values of the modes, counted from 0.
constexpr CaptureMode allModes[] = {CaptureMode::live, CaptureMode::record,
                                    CaptureMode::transcribeFile};

QString label(CaptureMode mode) {
    switch (mode) {
    case CaptureMode::live:
        return QStringLiteral("Live");
    case CaptureMode::record:
        return QStringLiteral("Record");
    case CaptureMode::transcribeFile:
        return QStringLiteral("Transcribe File");
    }
    return {};
}

// The files as `shown` gives each, the first three of them and how many more when there are more.
template <typename File, typename Shown>
QString listOf(const std::vector<File>& files, const Shown& shown) {
    // Five files a to e give "a, b, c and 2 more"; exactly three give "a, b, c" with nothing after
    // them.
    constexpr std::size_t named = 3;
    QStringList names;
    for (std::size_t i = 0; i < std::min(files.size(), named); ++i)
        names << shown(files[i]);
    QString text = names.join(QStringLiteral(", "));
    if (files.size() > named)
        text += QStringLiteral(" and %1 more").arg(files.size() - named);
    return text;
}

// The files' names, as listOf() lists them.
QString namesOf(const std::vector<std::filesystem::path>& files) {
    return listOf(files, [](const std::filesystem::path& file) {
        return QString::fromStdString(file.filename().string());
    });
}

// The folder as the user would write it, "~/…" inside the home folder.
QString shownFolder(const std::filesystem::path& folder) {
    const QString path = QString::fromStdString(folder.string());
    // The slash at the end keeps a neighbour with a longer name apart: with the home "/home/u",
    // "/home/u/Documents" becomes "~/Documents", while "/home/user2" stays as it is. The home
    // folder itself is also shown in full.
    const QString home = QDir::homePath() + QLatin1Char('/');
    return path.startsWith(home) ? QStringLiteral("~/") + path.mid(home.size()) : path;
}

// "A recording that … was" for one, "<count> recordings that … were" for more.
QString recordingsThat(std::size_t count, const QString& what) {
    // The result ends in the verb, so callers go on with a participle: 3 and "ended unexpectedly"
    // give "3 recordings that ended unexpectedly were", followed by " recovered to …".
    return count == 1 ? QStringLiteral("A recording that %1 was").arg(what)
                      : QStringLiteral("%1 recordings that %2 were").arg(count).arg(what);
}

// A note in the caption style above the panel's body, shown as plain text with its control
// characters (and the line separators and bidirectional controls) written out as the trace writes
// them: it carries names read from disk, which make no lines of their own nor turn it around.
QLabel* addNote(QVBoxLayout& column, const char* name, const QString& text) {
    auto* note = new QLabel(QString::fromStdString(Platform::escapedControls(text.toStdString())),
                            column.parentWidget());
    note->setObjectName(name);
    // A file name that looks like markup is shown letter by letter instead of being rendered as
    // rich text.
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    ViewStyle::setFont(*note, TextStyle::caption);
    // The gap below belongs to the note, because the panel's column has no spacing of its own;
    // without notes no empty room is left.
    note->setContentsMargins(0, 0, 0, 12);
    column.addWidget(note);
    return note;
}

QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// What an application is called in the picker: its name on one line, without control
// characters; its identifier when the name is blank.
QString displayName(const AppAudioSource& app) {
    QString name;
    // Control characters become spaces rather than vanish, so that words they part stay apart;
    // simplified() then joins runs of blanks and trims the ends. A name of "Foo", a line break and
    // "Bar" is shown as "Foo Bar".
    for (const QChar c : text(app.name))
        name += c.category() == QChar::Other_Control ? QChar(' ') : c;
    name = name.simplified();
    return name.isEmpty() ? text(app.id).simplified() : name;
}

// Whether a start is under way, or a recording is held that has not finished: a new one
// would drop it with its audio and transcript.
bool recordingUnderWay(const SLStore& store) {
    // A held session that has finished does not count, so the next recording may take its place.
    return store.startingSession() ||
           (store.activeSession() && !store.activeSession()->didFinish());
}

QLabel* textLabel(const QString& text, QWidget* parent, TextStyle style, bool secondary = false,
                  bool wrap = true) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    ViewStyle::setFont(*label, style);
    if (secondary)
        ViewStyle::setSecondary(*label);
    return label;
}

// A section's heading: its symbol and its text, small, bold and dimmed.
QWidget* heading(const QString& text, Symbol symbol, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QColor secondary = ViewStyle::secondaryColor(*parent);
    // The bold font is worked out first because the symbol is drawn at that font's height. It is
    // set on the label again below, as textLabel() applies the style without the bold weight.
    const QFont font = ViewStyle::font(*parent, TextStyle::subheadline, QFont::Bold);
    layout->addWidget(symbolLabel(symbol, QFontMetrics(font).height(), secondary, row));
    auto* label = textLabel(text, row, TextStyle::subheadline, true, false);
    label->setFont(font);
    layout->addWidget(label);
    layout->addStretch(1);
    return row;
}

// A warning on one line: its symbol and its text in orange, the symbol as high as the text.
QWidget* warningLine(const QString& text, Symbol symbol, TextStyle style, QFont::Weight weight,
                     QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The label is made before the symbol, although it stands to its right, because the symbol's
    // size is read from the label's final font.
    auto* label = textLabel(text, line, style, false, false);
    ViewStyle::setFont(*label, style, weight);
    ViewStyle::setTextColor(*label, ViewStyle::systemOrange);
    row->addWidget(
        symbolLabel(symbol, label->fontMetrics().height(), ViewStyle::systemOrange, line));
    row->addWidget(label);
    row->addStretch(1);
    return line;
}

// While the application list loads: a busy bar and its caption.
QWidget* appsLoading(QWidget* parent) {
    auto* loading = new QWidget(parent);
    loading->setObjectName("appsLoading");
    auto* row = new QHBoxLayout(loading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* spinner = new QProgressBar(loading);
    // An empty range makes the bar show a running busy animation instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(28, 8);
    row->addWidget(spinner);
    row->addWidget(textLabel("Loading apps…", loading, TextStyle::caption, true));
    row->addStretch(1);
    return loading;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A section: its widgets on top of each other with the given spacing, and a divider below.
QVBoxLayout* section(QWidget* widget, int spacing) {
    // The divider and the 12 pixels on either side of it lie inside the widget, so hiding a
    // section hides its divider too. Callers fill the inner layout that is returned, never the
    // outer one, or their widgets would land below the divider.
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* content = new QVBoxLayout;
    content->setSpacing(spacing);
    layout->addLayout(content);
    layout->addSpacing(12);
    layout->addWidget(divider(widget));
    layout->addSpacing(12);
    return content;
}

// The look of the button that does the panel's main work.
void makeProminent(QPushButton* button) {
    // Border and padding add up to the same in both looks, 1 + 14 = 2 + 13 across and 1 + 4 = 2 +
    // 3 down, so the button does not change size when it gains the focus.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
        " border: 1px solid palette(highlight); border-radius: 5px; padding: 4px 14px; }"
        "QPushButton:pressed { background: palette(dark); }"
        // The focus is seen: a darker ring, as wide as the border and the padding it takes.
        "QPushButton:focus { border: 2px solid palette(shadow); padding: 3px 13px; }"
        "QPushButton:disabled { background: palette(button); color: palette(mid);"
        " border-color: palette(mid); }"));
}

// One button of a segmented() row. The name becomes the widget's object name, and a segment
// without a symbol shows its text alone.
struct Segment {
    const char* name;
    QString text;
    std::optional<Symbol> symbol;
};

// A row of buttons of which one is on, like one control cut into segments.
QButtonGroup* segmented(QWidget* parent, QLayout& into, const std::vector<Segment>& segments) {
    // The sheet is set on the row and reaches only the buttons inside it. As with the prominent
    // button, the focus ring takes its extra pixel from the padding: 1 + 8 = 2 + 7 across and 1 +
    // 4 = 2 + 3 down.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The segment that is on stands out in the accent colour.
    row->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(button); border: 1px solid palette(mid);"
        " padding: 4px 8px; }"
        "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text);"
        " border-color: palette(highlight); }"
        // The segment with the focus has a ring of its own, which the arrows move.
        "QPushButton:focus { border: 2px solid palette(highlight); padding: 3px 7px; }"
        "QPushButton:checked:focus { border-color: palette(shadow); }"));
    // The group is exclusive by default, which keeps one button on at a time. As a child of the
    // row it is deleted along with the buttons.
    auto* group = new QButtonGroup(row);
    int id = 0;
    for (const auto& segment : segments) {
        auto* button = new QPushButton(segment.text, row);
        button->setObjectName(segment.name);
        button->setCheckable(true);
        // The segments are reached with the Tab key, while a mouse click leaves the focus where it
        // was.
        button->setFocusPolicy(Qt::TabFocus);
        if (segment.symbol) {
            QIcon icon = symbolIcon(*segment.symbol, ViewStyle::secondaryColor(*parent), 14);
            // The icon for the checked state uses the highlighted text's colour, as the dimmed one
            // would be hard to see on the accent background. It is drawn at both 1x and 2x for
            // screens of either density.
            for (const qreal ratio : {1.0, 2.0})
                icon.addPixmap(symbolPixmap(*segment.symbol, 14,
                                            parent->palette().color(QPalette::HighlightedText),
                                            ratio),
                               QIcon::Normal, QIcon::On);
            button->setIcon(icon);
        }
        layout->addWidget(button, 1);
        // Ids count up from 0 in the order of the segments; the handlers and refresh() find the
        // buttons by them.
        group->addButton(button, id++);
    }
    into.addWidget(row);
    return group;
}

// A picker that shows its current entry on one line, cut with "…" where its room ends.
class ElidingComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    // Draws the box in two steps, as the style does, but shortens the text in the option between
    // them. Only the painted copy is cut; the entry keeps its full text.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                    QStyle::SC_ComboBoxEditField, this);
        // The style draws the icon in the same field, so its width and a gap of 4 come off the
        // room: a field of 200 pixels with an icon of 16 leaves 180 for the text.
        const int room = field.width() - (option.currentIcon.isNull() ? 0 : iconSize().width() + 4);
        option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, room);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

} // namespace

// Fills each service that was not given with the real one and leaves the given ones alone, so a
// caller can replace just a few. It works on a copy, and the constructor keeps the result, so the
// function services used later in the panel are set.
AudioCapturePanel::Services AudioCapturePanel::Services::completed() const {
    Services services = *this;
    if (!services.listApps)
        services.listApps = &SystemAudioRecorder::listApps;
    if (!services.permissions)
        services.permissions = std::make_shared<PermissionWatch>(services.probe);
    if (!services.chooseFile)
        services.chooseFile = &AudioFileDialog::choose;
    if (!services.startSession)
        services.startSession = [](LiveTranscriptionSession& session,
                                   LiveTranscriptionSession::Completion done) {
            session.start(std::move(done));
        };
    // This may still be empty afterwards; buildModelSection() checks for that before it looks into
    // the folder.
    if (!services.modelFolder)
        services.modelFolder = WhisperEngine::bundledModelFolderURL();
    if (!services.runFileSession)
        services.runFileSession = [](FileTranscriptionSession& session) { session.run(); };
    // The transcripts go to the desktop's clipboard.
    if (!services.liveServices.pasteboard)
        services.liveServices.pasteboard = ClipboardPasteboard::shared();
    if (!services.fileServices.pasteboard)
        services.fileServices.pasteboard = ClipboardPasteboard::shared();
    return services;
}

// Lays out the column from top to bottom: the update banner, the header, the notes about the last
// run, then the bodies of all states. The notes are decided here once, while refresh() chooses
// among the bodies. The first refresh must come last, because it touches widgets that every build
// method has to have made.
AudioCapturePanel::AudioCapturePanel(SLStore& store, UpdateChecker& updater, Callbacks callbacks,
                                     Services services, QWidget* parent)
    : QWidget(parent), store_(store), updater_(updater), callbacks_(std::move(callbacks)),
      services_(services.completed()) {
    setWindowTitle(QStringLiteral("Capture Audio"));
    setFixedWidth(panelWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    // The banner has a slot of its own so that one which arrives later still appears above the
    // header. The margin of 12 below it goes away when the slot is hidden.
    bannerSlot_ = new QWidget(this);
    auto* bannerLayout = new QVBoxLayout(bannerSlot_);
    bannerLayout->setContentsMargins(0, 0, 0, 12);
    column->addWidget(bannerSlot_);
    buildHeader(*column);

    // Told once, in the first panel after the start that recovered them.
    const auto recovery = store_.takeRecovery();
    if (!recovery.recovered.empty())
        addNote(*column, "recoveredNote",
                recordingsThat(recovery.recovered.size(), QStringLiteral("ended unexpectedly")) +
                    QStringLiteral(" recovered to Documents/Sayloft: ") +
                    namesOf(recovery.recovered));
    if (!recovery.kept.empty())
        addNote(*column, "keptNote",
                recordingsThat(recovery.kept.size(),
                               QStringLiteral("could not be saved before Sayloft quit")) +
                    QStringLiteral(" kept, and moved to Documents/Sayloft at this start: ") +
                    namesOf(recovery.kept));
    if (!recovery.unrecoverable.empty()) {
        // The folder is a hidden one: the note offers to open it.
        const auto folder = recovery.unrecoverable.front().parent_path();
        addNote(*column, "unrecoverableNote",
                recordingsThat(recovery.unrecoverable.size(),
                               QStringLiteral("could not be recovered")) +
                    QStringLiteral(" moved to ") + shownFolder(folder) + QStringLiteral(": ") +
                    namesOf(recovery.unrecoverable));
        auto* open = new QPushButton(QStringLiteral("Open Folder"), this);
        open->setObjectName("openUnrecoverableFolder");
        connect(open, &QPushButton::clicked, this,
                [this, folder] { FolderRevealer::open(folder, this); });
        column->addWidget(open, 0, Qt::AlignLeft);
        column->addSpacing(12);
    }
    // Each kind is asked for both outcomes, a file that was written and a reason why none was, and
    // each outcome that is there adds its own note.
    for (const QuitTranscript kind : {QuitTranscript::clipboard, QuitTranscript::liveTake}) {
        const bool clipboard = kind == QuitTranscript::clipboard;
        const QString which = clipboard
                                  ? QStringLiteral("a transcript that was only on the clipboard")
                                  : QStringLiteral("the live recording's transcript so far");
        if (const auto transcript = store_.takeTranscriptSavedAtQuit(kind))
            addNote(*column, clipboard ? "quitTranscriptNote" : "liveTakeNote",
                    QStringLiteral("When Sayloft quit, ") + which +
                        QStringLiteral(" was saved to ") + shownFolder(transcript->parent_path()) +
                        QStringLiteral(": ") + namesOf({*transcript}));
        if (const auto reason = store_.takeTranscriptLostAtQuit(kind))
            addNote(*column, clipboard ? "lostTranscriptNote" : "lostLiveTakeNote",
                    QStringLiteral("When Sayloft quit, ") + which +
                        QStringLiteral(" could not be saved to ") +
                        shownFolder(TranscriptSaver::defaultDirectory()) + QStringLiteral(" (") +
                        *reason +
                        QStringLiteral("). Its text was written to standard error and to the "
                                       "trace file ") +
                        shownFolder(Trace::filePath()) + QStringLiteral("."));
    }
    // Those that could not be moved, each with the system's reason, told apart by what they are.
    for (const bool kept : {false, true}) {
        // Files that were kept on purpose and those left by an unexpected end need different
        // wording, so each pass picks out one sort and is skipped when it finds none.
        std::vector<AudioSaver::Recovery::Stayed> stayed;
        std::copy_if(recovery.stayed.begin(), recovery.stayed.end(), std::back_inserter(stayed),
                     [kept](const auto& file) { return file.kept == kept; });
        if (stayed.empty())
            continue;
        const QString where = shownFolder(stayed.front().path.parent_path());
        const QString files = listOf(stayed, [](const AudioSaver::Recovery::Stayed& file) {
            // Each file brings its own reason, as in "a.wav (reason)", because the files may have
            // failed for different causes.
            return QString::fromStdString(file.path.filename().string() + " (" + file.reason + ")");
        });
        if (kept)
            addNote(*column, "keptStayedNote",
                    recordingsThat(stayed.size(),
                                   QStringLiteral("could not be saved before Sayloft quit")) +
                        QStringLiteral(" kept in ") + where +
                        QStringLiteral(", and could not be moved to Documents/Sayloft at this "
                                       "start: ") +
                        files);
        else
            addNote(*column, "stayedNote",
                    recordingsThat(stayed.size(), QStringLiteral("ended unexpectedly")) +
                        QStringLiteral(" left in ") + where +
                        QStringLiteral(", as moving to Documents/Sayloft failed: ") + files);
    }
    // The text is the reason for the refusal and is put into the sentence after "it is"; an empty
    // one means the folder was not refused.
    if (!recovery.folderRefused.empty())
        addNote(*column, "refusedFolderNote",
                QStringLiteral("Recordings that ended unexpectedly are not recovered from ") +
                    shownFolder(RecordingFile::inProgressFolder()) + QStringLiteral(": it is ") +
                    QString::fromStdString(recovery.folderRefused) + QStringLiteral(". ") +
                    QString::fromUtf8(RecordingFile::refusedFolderAdvice));

    modeSection_ = buildModeSection();
    configBody_ = buildConfigBody();
    explainer_ = buildExplainer();
    processingBody_ = buildProcessingBody();
    failedBody_ = buildFailedBody();
    // An answer counts only when it is for the source chosen now: if the user has switched to the
    // microphone meanwhile, a late answer for application audio is passed over. Before the first
    // show the stored mode is not loaded yet, so answers are left for showEvent() to pick up.
    connect(services_.permissions.get(), &PermissionWatch::answered, this, [this](bool needs) {
        if (needs == !useMic_ && shown_) {
            takePermissionState();
            refresh();
        }
    });
    // The mode row comes first and the four bodies share the place below it. refresh() shows at
    // most one of the four at a time.
    for (QWidget* body : {modeSection_, configBody_, explainer_, processingBody_, failedBody_})
        column->addWidget(body);

    connect(&updater_, &UpdateChecker::availableUpdateChanged, this,
            &AudioCapturePanel::refreshBanner);
    // Escape closes the panel in every state, as its close button does; a start under way goes
    // on.
    WindowKeys::onEscape(this, [this] { dismiss(); });
    // Return and Enter press the focused button, else the shown body's main one: Start, Try Again
    // or Dismiss.
    WindowKeys::pressDefaultOnReturn(this);
    refreshBanner();
    refresh();
}

AudioCapturePanel::~AudioCapturePanel() = default;

void AudioCapturePanel::buildHeader(QVBoxLayout& column) {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 16);
    row->setSpacing(8);
    // The icon and the title stay empty here; refresh() sets both from the phase.
    headerIcon_ = new QLabel(header);
    row->addWidget(headerIcon_);
    title_ = new ElidedLabel({}, header);
    title_->setObjectName("panelTitle");
    ViewStyle::setFont(*title_, TextStyle::headline);
    // The title takes all spare width, which pushes the close button to the right edge, and is cut
    // with an ellipsis when a long text does not fit.
    row->addWidget(title_, 1);
    closeButton_ = new QToolButton(header);
    closeButton_->setObjectName("close");
    closeButton_->setAutoRaise(true);
    closeButton_->setToolTip(QStringLiteral("Close"));
    closeButton_->setAccessibleName(QStringLiteral("Close"));
    closeButton_->setIcon(symbolIcon(Symbol::crossCircle, ViewStyle::secondaryColor(*this), 18));
    closeButton_->setIconSize(QSize(18, 18));
    // The mouse's way to what Escape and Cancel do: the focus never stands on it unseen.
    closeButton_->setFocusPolicy(Qt::NoFocus);
    connect(closeButton_, &QToolButton::clicked, this, &AudioCapturePanel::dismiss);
    row->addWidget(closeButton_);
    column.addWidget(header);
}

// Stacks the sections of the form. All of them are made whatever the mode, and refresh() hides
// those the mode does not need, so a switch of mode loses none of the choices.
QWidget* AudioCapturePanel::buildConfigBody() {
    auto* body = new QWidget(this);
    body->setObjectName("configBody");
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildSourceSection(body));
    layout->addWidget(buildFileSection(body));
    layout->addWidget(buildModelSection(body));
    layout->addWidget(buildOutputSection(body));
    layout->addLayout(buildConfigButtons(body));
    return body;
}

// Above the form, and above the explainer too: a file is transcribed without the sound server.
QWidget* AudioCapturePanel::buildModeSection() {
    auto* modeSection = new QWidget(this);
    modeSection->setObjectName("modeSection");
    std::vector<Segment> modes;
    for (const auto mode : allModes)
        modes.push_back({nullptr, label(mode), std::nullopt});
    modePicker_ = segmented(modeSection, *section(modeSection, 0), modes);
    // The names are set after the row is made because they are put together at run time, while a
    // segment holds only a plain character pointer.
    for (const auto mode : allModes)
        modePicker_->button(static_cast<int>(mode))->setObjectName("mode-" + text(rawValue(mode)));
    // idClicked comes from clicks and not from setChecked(), so refresh() can check a button
    // without ending up in setMode() again.
    connect(modePicker_, &QButtonGroup::idClicked, this,
            [this](int id) { setMode(static_cast<CaptureMode>(id)); });
    return modeSection;
}

QWidget* AudioCapturePanel::buildSourceSection(QWidget* body) {
    sourceSection_ = new QWidget(body);
    sourceSection_->setObjectName("sourceSection");
    auto* source = section(sourceSection_, 6);
    source->addWidget(heading("Source", Symbol::antenna, body));
    sourcePicker_ = segmented(body, *source,
                              {{"source-microphone", "Microphone", Symbol::microphone},
                               {"source-apps", "App / System Audio", Symbol::speaker}});
    // Id 0 is the microphone and id 1 the applications; refresh() relies on the same numbers when
    // it checks a button.
    connect(sourcePicker_, &QButtonGroup::idClicked, this, [this](int id) { setUseMic(id == 0); });
    // The busy bar, the picker and the warning share one place. refresh() shows one of them while
    // application audio is chosen and none for the microphone.
    appsLoading_ = appsLoading(sourceSection_);
    source->addWidget(appsLoading_);
    source->addWidget(buildAppPicker());
    appsMissing_ = warningLine(PermissionWatch::noSoundServer, Symbol::lockShield,
                               TextStyle::caption, QFont::Normal, sourceSection_);
    appsMissing_->setObjectName("appsMissing");
    source->addWidget(appsMissing_);
    return sourceSection_;
}

QComboBox* AudioCapturePanel::buildAppPicker() {
    appPicker_ = new ElidingComboBox(sourceSection_);
    appPicker_->setObjectName("appPicker");
    appPicker_->setAccessibleName(QStringLiteral("App"));
    // The width is asked for from 12 characters instead of the longest entry, so a long
    // application name cannot push the panel's content beyond its fixed width.
    appPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    appPicker_->setMinimumContentsLength(12);
    // The index is used directly in availableApps_, so the entries must stand in the order of that
    // list; showAppEntries() fills them that way. The signal is sent for the user's choice only,
    // not when refresh() sets the index.
    connect(appPicker_, &QComboBox::activated, this, [this](int index) {
        // The lower bound is tested before the cast, which would turn -1 into a huge unsigned
        // number.
        if (index >= 0 && static_cast<std::size_t>(index) < availableApps_.size())
            selectedApp_ = availableApps_[static_cast<std::size_t>(index)];
        refresh();
    });
    return appPicker_;
}

QWidget* AudioCapturePanel::buildFileSection(QWidget* body) {
    filePickerSection_ = new QWidget(body);
    filePickerSection_->setObjectName("filePickerSection");
    auto* file = section(filePickerSection_, 6);
    file->addWidget(heading("Audio file", Symbol::waveformCircle, body));
    auto* fileRow = new QHBoxLayout;
    fileRow->setSpacing(8);
    auto* choose = new QPushButton(QStringLiteral("Choose File…"), filePickerSection_);
    choose->setObjectName("chooseFile");
    choose->setIcon(symbolIcon(Symbol::folder, palette().color(QPalette::ButtonText), 16));
    connect(choose, &QPushButton::clicked, this, &AudioCapturePanel::pickFile);
    fileRow->addWidget(choose);
    // A long name is cut in the middle, so that its start and its extension both stay visible.
    fileName_ = new ElidedLabel({}, filePickerSection_, Qt::ElideMiddle);
    fileName_->setObjectName("fileName");
    ViewStyle::setFont(*fileName_, TextStyle::callout);
    // The width the name would like is ignored, so it takes what the button leaves and a long one
    // does not widen the row.
    fileName_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fileRow->addWidget(fileName_, 1);
    file->addLayout(fileRow);
    file->addWidget(
        textLabel("Any audio file — .wav, .m4a, .mp3, .aiff. Not just recordings made here.",
                  filePickerSection_, TextStyle::caption2, true));
    return filePickerSection_;
}

QWidget* AudioCapturePanel::buildModelSection(QWidget* body) {
    modelSection_ = new QWidget(body);
    modelSection_->setObjectName("modelSection");
    auto* model = section(modelSection_, 8);
    model->addWidget(heading("Model", Symbol::waveformMicrophone, body));
    model->addWidget(
        textLabel("Multilingual (small) — on-device", modelSection_, TextStyle::callout));
    // The build's stand-in says nothing: the user learns why, and how to put a real model in.
    const auto& folder = services_.modelFolder;
    if (!folder || !StandInModel::isStandIn(*folder)) {
        model->addWidget(
            textLabel("Language is auto-detected; works across many languages. Nothing to install.",
                      modelSection_, TextStyle::caption2, true));
        return modelSection_;
    }
    model->addWidget(textLabel("Language is auto-detected; works across many languages.",
                               modelSection_, TextStyle::caption2, true));
    auto* notice = textLabel("This is the build's stand-in model with random weights: every "
                             "transcript comes out empty. To install a real model, run in a "
                             "terminal:",
                             modelSection_, TextStyle::caption2, true);
    notice->setObjectName("standInNotice");
    model->addWidget(notice);
    // The commands as a terminal takes them: unwrapped, to select and copy, as tall as they are.
    auto* commands = new QPlainTextEdit(
        QString::fromStdString(StandInModel::installCommands(*folder)).trimmed(), modelSection_);
    commands->setObjectName("standInCommands");
    commands->setReadOnly(true);
    commands->setLineWrapMode(QPlainTextEdit::NoWrap);
    commands->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    commands->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    commands->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Lines are not wrapped, so each text block is exactly one line on screen and the block count
    // gives the height.
    const int lines = commands->document()->blockCount();
    // The fixed height leaves nothing to scroll vertically, which is why that bar can be off.
    // Three lines with a spacing of 16, a frame of 1, a margin of 4 and a scroll bar of 14 give 48
    // + 10 + 14 = 72 pixels.
    commands->setFixedHeight(
        lines * commands->fontMetrics().lineSpacing() +
        2 * (commands->frameWidth() + static_cast<int>(commands->document()->documentMargin())) +
        commands->horizontalScrollBar()->sizeHint().height());
    model->addWidget(commands);
    return modelSection_;
}

QWidget* AudioCapturePanel::buildOutputSection(QWidget* body) {
    auto* outputSection = new QWidget(body);
    outputSection->setObjectName("outputSection");
    auto* output = section(outputSection, 6);
    output->addWidget(heading("Output", Symbol::clipboard, body));
    // This line and the transcript block below it are alternatives: refresh() shows the first when
    // only recording and the second in the other modes.
    recordOutput_ = textLabel("Audio is saved to ~/Documents/Sayloft/. Transcribe it any time "
                              "afterward.",
                              outputSection, TextStyle::caption, true);
    recordOutput_->setObjectName("recordOutput");
    output->addWidget(recordOutput_);
    transcriptOutput_ = new QWidget(outputSection);
    transcriptOutput_->setObjectName("transcriptOutput");
    auto* transcript = new QVBoxLayout(transcriptOutput_);
    transcript->setContentsMargins(0, 0, 0, 0);
    transcript->setSpacing(6);
    transcript->addWidget(textLabel("The final transcript is always copied to your clipboard.",
                                    transcriptOutput_, TextStyle::caption, true));
    saveSwitch_ = new QCheckBox(QStringLiteral("Also save transcript to ~/Documents/Sayloft/"),
                                outputSection);
    saveSwitch_->setObjectName("saveToFile");
    ViewStyle::setFont(*saveSwitch_, TextStyle::callout);
    // The choice stays in the panel until start() writes it to the store, so a cancelled panel
    // leaves the setting unchanged. clicked is not sent by setChecked(), which refresh() uses.
    connect(saveSwitch_, &QCheckBox::clicked, this, [this](bool on) { saveToFile_ = on; });
    transcript->addWidget(saveSwitch_);
    output->addWidget(transcriptOutput_);
    return outputSection;
}

// Cancel on the left, the start button on the right.
QLayout* AudioCapturePanel::buildConfigButtons(QWidget* body) {
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), body);
    cancel->setObjectName("cancel");
    // The Dismiss button of the failed body has the same key. The two do not compete, because
    // refresh() never shows both bodies and a hidden button's shortcut does not fire.
    cancel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape));
    connect(cancel, &QPushButton::clicked, this, &AudioCapturePanel::dismiss);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    // The button has no text yet: refresh() gives it the label for the mode and, after that, its
    // shortcut.
    startButton_ = new QPushButton(body);
    startButton_->setObjectName("start");
    makeProminent(startButton_);
    startButton_->setDefault(true);
    connect(startButton_, &QPushButton::clicked, this, &AudioCapturePanel::start);
    buttons->addWidget(startButton_);
    return buttons;
}

// In place of the form while the sound server does not answer: nothing could be recorded.
QWidget* AudioCapturePanel::buildExplainer() {
    auto* body = new QWidget(this);
    body->setObjectName("explainer");
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    layout->addWidget(warningLine(QString::fromUtf8(PermissionWatch::noSoundServer),
                                  Symbol::warningFill, TextStyle::subheadline, QFont::Bold, body));

    auto* advice =
        textLabel(QString::fromUtf8(PermissionWatch::startOne), body, TextStyle::callout);
    advice->setObjectName("startOne");
    // The advice can be selected with the mouse, so that it can be copied out of the panel.
    advice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(advice);

    auto* buttons = new QHBoxLayout;
    tryAgain_ = new QPushButton(QStringLiteral("Try Again"), body);
    tryAgain_->setObjectName("tryAgain");
    makeProminent(tryAgain_);
    tryAgain_->setDefault(true);
    // Asks for a new reading. refresh() disables the button while that reading runs, and the
    // answer brings the form back when nothing is missing any more.
    connect(tryAgain_, &QPushButton::clicked, this, &AudioCapturePanel::refreshPermissionState);
    buttons->addWidget(tryAgain_);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), body);
    cancel->setObjectName("explainerCancel");
    connect(cancel, &QPushButton::clicked, this, &AudioCapturePanel::dismiss);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    return body;
}

QWidget* AudioCapturePanel::buildProcessingBody() {
    auto* body = new QWidget(this);
    body->setObjectName("processing");
    // The minimum height keeps the panel from shrinking to a thin strip while it waits; the
    // stretches above and below centre the bar and its text in it.
    body->setMinimumHeight(150);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addStretch(1);
    auto* progress = new QProgressBar(body);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(160, 10);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    // Left empty here, since refresh() takes the text from the WarmingModel phase.
    processingText_ = textLabel({}, body, TextStyle::body, true);
    processingText_->setObjectName("processingText");
    processingText_->setAlignment(Qt::AlignHCenter);
    layout->addWidget(processingText_);
    layout->addStretch(1);
    return body;
}

QWidget* AudioCapturePanel::buildFailedBody() {
    auto* body = new QWidget(this);
    body->setObjectName("failed");
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(14);
    layout->addWidget(symbolLabel(Symbol::warningFill, 32, ViewStyle::systemRed, body), 0,
                      Qt::AlignHCenter);
    // refresh() fills this in from the Failed phase. The text wraps and can be selected, so that a
    // long message can be read in full and copied.
    failedText_ = textLabel({}, body, TextStyle::callout, true);
    failedText_->setObjectName("failedText");
    failedText_->setAlignment(Qt::AlignHCenter);
    failedText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(failedText_);
    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), body);
    dismiss->setObjectName("dismiss");
    dismiss->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape));
    dismiss->setDefault(true);
    connect(dismiss, &QPushButton::clicked, this, &AudioCapturePanel::dismiss);
    layout->addWidget(dismiss, 0, Qt::AlignHCenter);
    return body;
}

// Loads the stored choices and starts the readings on the first show only. A panel that is hidden
// and shown again keeps what the user chose, and its application list is not read again.
void AudioCapturePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    // The stored values must be in place before the permission state is read, because the mode
    // decides whether a reading is needed at all.
    mode_ = store_.lastCaptureMode();
    model_ = store_.defaultModel();
    saveToFile_ = store_.saveTranscriptsToFile();
    loadApps();
    refreshPermissionState();
    refresh();
    // The keyboard starts on the mode row, where the arrows choose the mode and Return starts.
    modePicker_->checkedButton()->setFocus(Qt::OtherFocusReason);
}

// Replaces the banner rather than updating it: the old one is deleted, which also takes it out of
// the layout, and a new one is made only when an update is offered. The window is fitted again
// because the height changes either way.
void AudioCapturePanel::refreshBanner() {
    delete banner_;
    banner_ = nullptr;
    if (const auto& update = updater_.availableUpdate()) {
        banner_ = new UpdateBannerView(*update, updater_, bannerSlot_);
        banner_->setObjectName("updateBanner");
        bannerSlot_->layout()->addWidget(banner_);
    }
    bannerSlot_->setVisible(updater_.availableUpdate().has_value());
    fitWindow();
}

// Brings every widget in line with the members and can be called at any time after construction.
// Code that changes the phase, the mode, the source, the file or the application list has to call
// it, or the panel goes on showing the old state. The only choice it makes itself is the first
// application when none is chosen.
void AudioCapturePanel::refresh() {
    const bool config = std::holds_alternative<Config>(phase_);
    // The explainer needs an answer that names something missing. While no answer has come the
    // form is shown, so the panel does not flash a warning at each opening.
    const bool explaining = config && permissionState_ && !permissionState_->missing.empty();

    const QColor accent = ViewStyle::accentColor(*this);
    const int iconSize = title_->fontMetrics().height() + 2;
    if (const auto* warming = std::get_if<WarmingModel>(&phase_)) {
        headerIcon_->setPixmap(symbolPixmap(Symbol::gear, iconSize, accent, devicePixelRatioF()));
        title_->setFullText(warming->text);
        processingText_->setText(warming->text);
    } else if (const auto* failed = std::get_if<Failed>(&phase_)) {
        headerIcon_->setPixmap(
            symbolPixmap(Symbol::warning, iconSize, accent, devicePixelRatioF()));
        title_->setFullText(QStringLiteral("Error"));
        failedText_->setText(failed->text);
    } else {
        headerIcon_->setPixmap(
            symbolPixmap(Symbol::microphonePlus, iconSize, accent, devicePixelRatioF()));
        title_->setFullText(QStringLiteral("Capture Audio"));
    }
    // The button is offered only in the configuration phase; the failed body has a Dismiss button
    // of its own.
    closeButton_->setVisible(config);
    modeSection_->setVisible(config);
    configBody_->setVisible(config && !explaining);
    explainer_->setVisible(explaining);
    processingBody_->setVisible(std::holds_alternative<WarmingModel>(phase_));
    failedBody_->setVisible(std::holds_alternative<Failed>(phase_));

    modePicker_->button(static_cast<int>(mode_))->setChecked(true);
    sourceSection_->setVisible(mode_ != CaptureMode::transcribeFile);
    filePickerSection_->setVisible(mode_ == CaptureMode::transcribeFile);
    modelSection_->setVisible(mode_ != CaptureMode::record);

    sourcePicker_->button(useMic_ ? 0 : 1)->setChecked(true);
    // An empty list means "loading" as long as loadingApps_ is set and "nothing found" afterwards,
    // so both are tested before the picker or the warning is shown.
    const bool showPicker = !useMic_ && !loadingApps_ && !availableApps_.empty();
    appsLoading_->setVisible(!useMic_ && loadingApps_);
    appPicker_->setVisible(showPicker);
    appsMissing_->setVisible(!useMic_ && !loadingApps_ && availableApps_.empty());
    if (showPicker && !selectedApp_)
        selectedApp_ = availableApps_.front();
    // The picker's index is looked up from the chosen application each time. -1 leaves the picker
    // without a current entry when nothing is chosen or the choice is not in the list.
    const auto selected =
        selectedApp_ ? std::find(availableApps_.begin(), availableApps_.end(), *selectedApp_)
                     : availableApps_.end();
    appPicker_->setCurrentIndex(selected == availableApps_.end()
                                    ? -1
                                    : static_cast<int>(selected - availableApps_.begin()));

    if (selectedFile_) {
        fileName_->setFullText(QString::fromStdString(selectedFile_->filename().string()));
        // Takes back the dimmed colour that "No file selected" was given.
        fileName_->setPalette(palette());
    } else {
        fileName_->setFullText(QStringLiteral("No file selected"));
        ViewStyle::setSecondary(*fileName_);
    }
    recordOutput_->setVisible(mode_ == CaptureMode::record);
    transcriptOutput_->setVisible(mode_ != CaptureMode::record);
    saveSwitch_->setChecked(saveToFile_);
    // The text is set only when it differs, as each new text makes the shortcut below necessary
    // again.
    if (startButton_->text() != startButtonLabel()) {
        // A new text puts the text's mnemonic in place of the shortcut.
        startButton_->setText(startButtonLabel());
        startButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    }
    startButton_->setEnabled(!startButtonDisabled());

    // A second press would only ask again for an answer that is already on its way.
    tryAgain_->setEnabled(!permissions().isReading(!useMic_));
    // Comes after all widgets have been shown, hidden and enabled, because the focus may have been
    // on one that is now gone.
    WindowKeys::settleFocus(this);
    fitWindow();
}

// Rebuilds the entries from availableApps_ in the same order, which the picker's handler depends
// on. Filling an empty combo box selects its first entry, so refresh() must follow to put the
// index back on the chosen application.
void AudioCapturePanel::showAppEntries() {
    appPicker_->clear();
    const QColor color = palette().color(QPalette::ButtonText);
    for (const auto& app : availableApps_)
        appPicker_->addItem(
            symbolIcon(app.isSpecificApp ? Symbol::application : Symbol::speaker, color),
            displayName(app));
}

void AudioCapturePanel::fitWindow() {
    // The panel is exactly as tall as its content at its width; the window follows.
    // Widgets shown or hidden just now have not told their layouts yet, and the layouts keep the
    // sizes they measured before (a wrapped text first shown measures taller than it is): have
    // every widget measured afresh.
    for (QWidget* child : findChildren<QWidget*>())
        child->updateGeometry();
    for (QLayout* nested : findChildren<QLayout*>())
        nested->invalidate();
    QLayout& column = *layout();
    column.invalidate();
    // Wrapped labels make the height depend on the width, so it is asked for at the panel's fixed
    // width; the plain size hint serves only when nothing in the column wraps.
    setFixedHeight(column.hasHeightForWidth() ? column.totalHeightForWidth(panelWidth)
                                              : column.totalSizeHint().height());
    window()->adjustSize();
}

void AudioCapturePanel::setPhase(Phase phase) {
    phase_ = std::move(phase);
    refresh();
}

void AudioCapturePanel::setMode(CaptureMode mode) {
    // A click on the segment that is already on also arrives here and must not start another
    // permission reading.
    if (mode == mode_)
        return;
    mode_ = mode;
    refreshPermissionState();
    refresh();
}

void AudioCapturePanel::setUseMic(bool useMic) {
    if (useMic == useMic_)
        return;
    // The source is changed before the permission state is read, because the reading and the
    // stored answer are both picked by it. The chosen application is kept for a switch back.
    useMic_ = useMic;
    refreshPermissionState();
    refresh();
}

QString AudioCapturePanel::startButtonLabel() const {
    return mode_ == CaptureMode::transcribeFile ? QStringLiteral("Transcribe")
                                                : QStringLiteral("Start Recording");
}

// A file transcription needs only a file, and the microphone needs no further choice. Application
// audio needs a listed and chosen application, so the button stays disabled while the list is
// loading.
bool AudioCapturePanel::startButtonDisabled() const {
    if (mode_ == CaptureMode::transcribeFile)
        return !selectedFile_;
    if (useMic_)
        return false;
    return availableApps_.empty() || !selectedApp_;
}

// Asks for a fresh reading and meanwhile goes by the last answer; the new one arrives through the
// answered signal connected in the constructor. Transcribing a file asks for nothing, as it does
// not record.
void AudioCapturePanel::refreshPermissionState() {
    if (mode_ != CaptureMode::transcribeFile)
        permissions().refresh(!useMic_);
    takePermissionState();
    refresh();
}

// The last answer for the recording as planned now; the form until one came.
void AudioCapturePanel::takePermissionState() {
    // An empty state keeps the explainer away, so a file can be chosen whatever an earlier reading
    // said.
    if (mode_ == CaptureMode::transcribeFile)
        permissionState_.reset();
    else
        permissionState_ = permissions().last(!useMic_);
}

void AudioCapturePanel::pickFile() {
    const auto choose = services_.chooseFile;
    // A cancelled dialog gives nothing, and the file chosen before stays selected.
    if (const auto file = choose(this)) {
        selectedFile_ = *file;
        refresh();
    }
}

// Lists the applications on a pool thread, so that the panel stays responsive, and brings the
// result back to the GUI thread. The worker uses its own copy of the listing function and leaves
// the panel's members alone; the pointer is tested only back on the GUI thread, as the panel may
// have been closed by then.
void AudioCapturePanel::loadApps() {
    loadingApps_ = true;
    QPointer<AudioCapturePanel> panel(this);
    QThreadPool::globalInstance()->start([panel, listApps = services_.listApps] {
        std::vector<AppAudioSource> apps;
        try {
            apps = listApps();
        } catch (...) {
            // A failed listing counts as an empty one, and the panel then shows its warning in
            // place of the picker.
            apps.clear();
        }
        postToGuiThread([panel, apps = std::move(apps)]() mutable {
            if (!panel)
                return;
            panel->availableApps_ = std::move(apps);
            // The chosen application stays chosen, with the processes the new listing found.
            auto& chosen = panel->selectedApp_;
            // Identifier and name must both match for an entry to count as the same application.
            // The whole entry is then taken over, since a comparison with the old one could fail
            // when its other details have changed.
            const auto listed =
                std::find_if(panel->availableApps_.begin(), panel->availableApps_.end(),
                             [&](const AppAudioSource& app) {
                                 return chosen && app.id == chosen->id && app.name == chosen->name;
                             });
            if (listed != panel->availableApps_.end())
                chosen = *listed;
            if (!chosen && !panel->availableApps_.empty())
                chosen = panel->availableApps_.front();
            panel->loadingApps_ = false;
            // The entries are rebuilt before refresh() looks up the index, which would otherwise
            // be set on the old ones.
            panel->showAppEntries();
            panel->refresh();
        });
    });
}

// Stores the choices first, so the next panel opens with them even if this start fails, then goes
// the way of the chosen mode.
void AudioCapturePanel::start() {
    store_.setLastCaptureMode(mode_);
    store_.setDefaultModel(model_);
    store_.setSaveTranscriptsToFile(saveToFile_);
    if (mode_ == CaptureMode::transcribeFile)
        startFileTranscription();
    else
        startRecording(mode_ == CaptureMode::record);
}

// Makes a session for the chosen source, enters it in the store as starting and shows the waiting
// phase. The completion then either makes it the active session and closes the panel, or shows the
// failure.
void AudioCapturePanel::startRecording(bool recordOnly) {
    LiveAudioSource source = Microphone{};
    if (!useMic_) {
        if (!selectedApp_)
            return;
        source = *selectedApp_;
    }
    // Live transcription uses the small model whatever default is stored; a plain recording
    // carries the stored one along.
    const WhisperModel model = recordOnly ? model_ : WhisperModel(WhisperModel::small);
    // Tested before a session is made, so that the running recording is left untouched and the
    // panel only reports it.
    if (recordingUnderWay(store_)) {
        setPhase(Failed{QString::fromUtf8(alreadyRunning)});
        return;
    }
    auto session = std::make_shared<LiveTranscriptionSession>(
        LiveCaptureConfig{source, model, saveToFile_},
        recordOnly ? RecordingMode::recordOnly : RecordingMode::live, services_.liveServices);
    // The store and the phase are set before startSession() is called. If the completion runs at
    // once, it then finds the session it expects, and the failure it shows is not overwritten by
    // the waiting text.
    store_.setStartingSession(session);
    setPhase(WarmingModel{recordOnly ? QStringLiteral("Starting recording…")
                                     : "Loading " + text(model.displayName()) + "…"});

    // The start belongs to the store, not to the panel: it completes, publishes and tells the
    // tray even when the panel closed meanwhile.
    QPointer<AudioCapturePanel> panel(this);
    QPointer<SLStore> store(&store_);
    // The session is given the completion, so a strong pointer in there could make the session
    // keep itself alive. The store holds the strong one while the start is under way.
    std::weak_ptr<LiveTranscriptionSession> starting = session;
    const auto started = callbacks_.onSessionStarted;
    const auto startSession = services_.startSession;
    startSession(*session, [panel, store, starting, started](std::exception_ptr error) {
        const auto session = starting.lock();
        // Clears the entry only if it is still this session, so that a late completion does not
        // remove a newer start. It happens on success and on failure alike, else the store would
        // report a recording under way for good.
        if (store && session && store->startingSession() == session)
            store->setStartingSession(nullptr);
        if (error) {
            if (panel)
                panel->setPhase(Failed{failureMessage(error)});
            return;
        }
        if (!store || !session)
            return;
        // The session becomes active before the callback hears of it, so that code reacting to the
        // start finds it in the store.
        store->setActiveSession(session);
        if (started)
            started(session);
        if (panel)
            panel->dismiss();
    });
}

// Publishes the session, tells the listener, closes the panel and only then runs the
// transcription.
void AudioCapturePanel::startFileTranscription() {
    if (!selectedFile_)
        return;
    auto session = std::make_shared<FileTranscriptionSession>(*selectedFile_, model_, saveToFile_,
                                                              services_.fileServices);
    // Both are copied to locals because dismissing may destroy the panel; nothing after that call
    // may touch a member. The local session pointer keeps the session alive as well.
    const auto run = services_.runFileSession;
    const auto callbacks = callbacks_;
    store_.setActiveFileTranscription(session);
    if (callbacks.onFileTranscriptionStarted)
        callbacks.onFileTranscriptionStarted(session);
    if (callbacks.dismiss)
        callbacks.dismiss();
    run(*session);
}

void AudioCapturePanel::dismiss() {
    // The copy keeps the function alive during its own call, even when it destroys the panel and
    // callbacks_ with it.
    if (const auto dismiss = callbacks_.dismiss)
        dismiss();
}

} // namespace Sayloft
