#include "Prompt.h"
#include "ChildProcess.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QProcess>
#include <QUrl>
#include <cstdio>

namespace platform {

namespace {
Prompt::Observer g_observer;
Prompt::Answerer g_answerer;
Prompt::FileAnswerer g_fileAnswerer;
Prompt::FolderOpener g_folderOpener;

bool interactive() { return !Prompt::unattended() && qobject_cast<QApplication *>(QCoreApplication::instance()); }
} // namespace

bool Prompt::unattended()
{
    return !qEnvironmentVariableIsEmpty("QUILLMOOR_UNATTENDED");
}

void Prompt::setObserver(Observer o) { g_observer = std::move(o); }
void Prompt::setAnswerer(Answerer a) { g_answerer = std::move(a); }

void Prompt::message(const QString &text, const QString &title, Kind kind)
{
    ask(text, QMessageBox::Ok, QMessageBox::Ok, title, kind);
}

QMessageBox::StandardButton Prompt::ask(const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton,
                                        const QString &title, Kind kind)
{
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    if (g_answerer)
        answer = g_answerer(text);
    if (answer == QMessageBox::NoButton) {
        if (unattended() || !qobject_cast<QApplication *>(QCoreApplication::instance())) {
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
            std::fflush(stderr);
            answer = defaultButton;
        } else {
            // On the heap: an owner that goes while the box waits takes the box with it.
            QWidget *owner = dialogOwner();
            QPointer<QWidget> ownerAlive(owner);
            QPointer<QMessageBox> box = new QMessageBox(owner);
            box->setWindowTitle(title.isEmpty() ? QCoreApplication::applicationName() : title);
            box->setText(text);
            box->setTextFormat(Qt::PlainText);
            box->setStandardButtons(buttons);
            box->setDefaultButton(defaultButton);
            switch (kind) {
            case Information: box->setIcon(QMessageBox::Information); break;
            case Warning: box->setIcon(QMessageBox::Warning); break;
            case Error: box->setIcon(QMessageBox::Critical); break;
            case Question: box->setIcon(QMessageBox::Question); break;
            }
            const int pressed = box->exec();
            answer = box ? static_cast<QMessageBox::StandardButton>(pressed) : defaultButton;
            delete box.data();
            backToFront(ownerAlive);
        }
    }
    if (g_observer)
        g_observer(text, answer);
    return answer;
}

void Prompt::setFileAnswerer(FileAnswerer a) { g_fileAnswerer = std::move(a); }
void Prompt::setFolderOpener(FolderOpener o) { g_folderOpener = std::move(o); }

QString Prompt::saveFileName(const QString &title, const QString &proposed, const QString &filter)
{
    if (g_fileAnswerer)
        return g_fileAnswerer(title, proposed);
    if (!interactive()) {
        std::fprintf(stderr, "%s: %s (cancelled)\n", title.toLocal8Bit().constData(), proposed.toLocal8Bit().constData());
        std::fflush(stderr);
        return QString();
    }
    QPointer<QWidget> owner = dialogOwner();
    const QString chosen = QFileDialog::getSaveFileName(owner, title, proposed, filter);
    backToFront(owner);
    return chosen;
}

QWidget *Prompt::dialogOwner(QWidget *near)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    if (near && near->window()->isVisible())
        return near->window();
    if (QWidget *modal = QApplication::activeModalWidget())
        return modal;
    if (QWidget *active = QApplication::activeWindow())
        return active;
    // Nothing of the program has the focus (another program's window has it): the main
    // window, the shown window that no other window owns.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w->isVisible() && !w->parentWidget() && (type == Qt::Window || type == Qt::Dialog))
            return w;
    }
    return nullptr;
}

void Prompt::backToFront(QWidget *owner)
{
    if (!owner || !owner->isVisible())
        return;
    owner->raise();
    owner->activateWindow();
}

void Prompt::openFolder(const QString &folder, std::function<void()> failed, QObject *owner)
{
    if (g_folderOpener) {
        g_folderOpener(folder);
        return;
    }
    if (!interactive()) {
        std::fprintf(stderr, "open folder %s (not opened)\n", folder.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    openWithDesktop(folder, std::move(failed), owner);
}

void Prompt::openWithDesktop(const QString &path, std::function<void()> failed, QObject *owner)
{
    auto report = [failed = std::move(failed)] {
        if (failed)
            failed();
    };
    // The opener ends at once, or when the program it started ends, and fails when no
    // program takes the file.
    auto *opener = new QProcess(owner ? owner : QCoreApplication::instance());
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    keepOnlyStandardDescriptors(*opener);
    QObject::connect(opener, &QProcess::finished, opener, [opener, report](int code, QProcess::ExitStatus status) {
        opener->deleteLater();
        if (status != QProcess::NormalExit || code != 0)
            report();
    });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, path, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // No xdg-open: the toolkit's own way, which reports what it cannot start.
        opener->deleteLater();
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            report();
    });
    opener->start(QStringLiteral("xdg-open"), {path});
}

} // namespace platform
