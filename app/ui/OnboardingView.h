// The four-step first-run setup: a welcome, the microphone (required: its step cannot be left
// forward without it), the capture of other programs' audio (optional) and a summary whose button
// records that setup was completed. It is its own window, 520 by 460, kept hidden when closed so
// that it shows the same step when shown again. GUI thread only; the permissions are read on a
// worker thread of its own, one reading at a time, and answered on the GUI thread.
#pragma once

#include <QWidget>

#include <functional>
#include <thread>

#include "app/ui/PermissionWatch.h"
#include "app/ui/RelaunchHelper.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace Sayloft {

class SLStore;

struct OnboardingOptions {
    // Reads both permissions; runs on the worker thread. The sound server's answer unless set.
    std::function<PermissionState()> probe = [] { return PermissionPreflight::probe(true); };
    // What "Restart Sayloft" does: a new instance starts and this one quits.
    std::function<void()> relaunch = [] { RelaunchHelper::relaunch(); };
    // What "Transcribe a File…" does, offered on the microphone step while no sound server
    // answers (the step cannot be left forward then): opens the capture panel set to transcribe
    // a file. None: the step offers no button, only the way there through the icon's menu.
    std::function<void()> transcribeFile = {};
};

class OnboardingView : public QWidget {
    Q_OBJECT

public:
    static constexpr int totalSteps = 4;

    // Starts on the welcome step with both permissions counted as missing until read. `onFinish`
    // runs when the last step's button was pressed, after the completion was stored; it may
    // close the window, and delete the view only later (deleteLater), for the press is still
    // under way. Each showing reads the permissions again and leaves the step where it was.
    // Children: the stack "steps"; the buttons "back" and "primary"; per permission step the
    // labels "microphoneStatus" / "screenRecordingStatus" and the buttons "grantMicrophone",
    // "openMicrophoneSettings", "transcribeAFile", "grantScreenRecording",
    // "openScreenRecordingSettings", "restart".
    OnboardingView(SLStore& store, std::function<void()> onFinish, OnboardingOptions options = {},
                   QWidget* parent = nullptr);
    ~OnboardingView() override; // waits for a reading in progress

    int step() const { return step_; }
    bool micGranted() const { return micGranted_; }
    bool screenGranted() const { return screenGranted_; }
    // Whether a reading of the permissions is under way.
    bool isReadingPermissions() const { return reading_; }

    // Shows the window where it was left, or as it starts, and brings it to the front.
    void present();

    // Reads both permissions again; returns at once. While a reading is under way this asks for
    // nothing more: that reading's answer serves.
    void refreshPermissionState();

signals:
    // After each reading's answer was applied.
    void permissionsRead();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildWelcome();
    void buildMicrophone();
    void buildScreenRecording();
    void buildDone();
    struct PermissionRow;
    QWidget* buildStatusBox(PermissionRow& row, QWidget* page);
    void applyPermissions(const PermissionState& state);
    void pressPrimary();
    void pressBack();
    void updateControls();
    // Opens the sound settings with `open`, or says why they did not open.
    void openSoundSettings(void (*open)());

    SLStore& store_;
    std::function<void()> onFinish_;
    OnboardingOptions options_;
    int step_ = 0;
    bool micGranted_ = false;
    bool screenGranted_ = false;
    bool reading_ = false;

    QWidget* dots_ = nullptr;
    QStackedWidget* steps_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* primary_ = nullptr;
    struct PermissionRow {
        QLabel* symbol = nullptr;
        QLabel* status = nullptr;
        QPushButton* grant = nullptr;
        QWidget* whileMissing = nullptr; // the advice and the settings below the box
        QString grantedText;
    };
    PermissionRow microphone_;
    PermissionRow screenRecording_;

    std::jthread reader_; // last, so that a reading in progress ends before the rest goes
};

} // namespace Sayloft
