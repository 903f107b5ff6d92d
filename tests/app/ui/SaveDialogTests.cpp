/*
 * Drives the application's modal save dialog from a timer, because the call under test returns
 * only when the dialog closes. A test first registers its answer, then opens the panel; the
 * dialog's event loop fires the timer, which finds the dialog, runs the answer and so lets the
 * call return a path or nothing.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <filesystem>
#include <functional>

#include "app/ui/SaveDialog.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;

namespace {

// Answers the save dialog, once it is up, as the user would.
void whenDialogShows(const std::function<void(QFileDialog&)>& answer) {
    auto* poll = new QTimer;
    // The lambda copies the answer, since it runs after this function has returned.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) {
            return;
        }
        // Stopped before the answer runs, so no later tick answers a second time; deleteLater,
        // because the timer is still emitting.
        poll->stop();
        poll->deleteLater();
        answer(*dialog);
    });
    poll->start(10);
}

TEST(SaveDialog, OpensInTheFolderWithTheNameAndGivesTheChosenFile) {
    TestSupport::TemporaryFolder folder;
    QWidget owner;
    owner.show();
    QString shownFolder;
    QStringList shownFiles;
    whenDialogShows([&](QFileDialog& dialog) {
        shownFolder = dialog.directory().absolutePath();
        shownFiles = dialog.selectedFiles();
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_TRUE(dialog.isModal());
        UITest::typeFileName(dialog, "meeting notes");
        // QFileDialog makes accept() protected; through the base class the same override is
        // callable.
        static_cast<QDialog&>(dialog).accept();
    });
    const auto chosen = SaveDialog::panel(&owner)("Transcript.txt", folder.path());
    EXPECT_EQ(shownFolder.toStdString(), folder.path().string());
    EXPECT_EQ(shownFiles, QStringList{QString::fromStdString(folder.file("Transcript.txt"))});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder.path() / "meeting notes.txt") << "a name without suffix gets .txt";
}

TEST(SaveDialog, CancelledGivesNothing) {
    TestSupport::TemporaryFolder folder;
    whenDialogShows([](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(SaveDialog::panel()("Transcript.txt", folder.path()), std::nullopt);
}

} // namespace
