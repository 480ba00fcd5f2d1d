#pragma once
#include <QMessageBox>
#include <QString>
#include <functional>

namespace platform {

// Every message box of the programs goes through here. With QUILLMOOR_UNATTENDED set,
// nothing is shown: the text goes to standard error and the default answer is taken.
class Prompt {
public:
    enum Kind { Information, Warning, Error, Question };

    // A plain box with one OK button.
    static void message(const QString &text, const QString &title = QString(), Kind kind = Information);
    // A box with the given buttons, above the window it belongs to (dialogOwner()); returns
    // the button pressed, or `defaultButton` when unattended.
    static QMessageBox::StandardButton ask(const QString &text, QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton,
                                           const QString &title = QString(), Kind kind = Question);
    static bool unattended();

    // The window a dialog belongs to, so that the window system keeps the dialog above it
    // (transient for it): the window of `near` when it is shown, else the modal dialog or
    // the window that is active, else the program's shown main window; null when none is
    // shown.
    static QWidget *dialogOwner(QWidget *near = nullptr);
    // After a dialog of `owner` closed: the owner comes to the front again, with the focus.
    static void backToFront(QWidget *owner);

    // Tests may watch every prompt: (text, answer given).
    using Observer = std::function<void(const QString &, QMessageBox::StandardButton)>;
    static void setObserver(Observer o);
    // Tests may answer prompts: returns the answer, or NoButton to take the default.
    using Answerer = std::function<QMessageBox::StandardButton(const QString &)>;
    static void setAnswerer(Answerer a);

    // A save dialog (it asks before replacing a file), above the window it belongs to: the
    // chosen file name, or an empty text when cancelled. `filter` as Qt writes it
    // ("JPEG (*.jpg);;..."). Unattended, nothing is shown and the dialog counts as cancelled.
    static QString saveFileName(const QString &title, const QString &proposed, const QString &filter);
    // Tests may answer save dialogs: (title, proposed name) -> the name chosen ("" cancels).
    using FileAnswerer = std::function<QString(const QString &, const QString &)>;
    static void setFileAnswerer(FileAnswerer a);

    // Shows a folder in the desktop's file manager; `failed` runs when no program opens
    // it (the opener ends with a failure, or none can be started); the opener ends with
    // `owner` at the latest. Unattended, the folder is only printed; nothing is opened.
    static void openFolder(const QString &folder, std::function<void()> failed = {}, QObject *owner = nullptr);
    // Hands a file or folder to the desktop's opener (xdg-open), run as a child and
    // watched until it ends: `failed` runs when it ends with a failure or cannot be
    // started and the toolkit's own opening fails too. The toolkit's opening alone
    // counts a started opener as success, so a desktop without a file manager or browser
    // would say nothing.
    static void openWithDesktop(const QString &path, std::function<void()> failed, QObject *owner = nullptr);
    // Tests may take the folders that would be opened.
    using FolderOpener = std::function<void(const QString &)>;
    static void setFolderOpener(FolderOpener o);
};

} // namespace platform
