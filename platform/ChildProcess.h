#pragma once
// Child processes start with their standard input, output and error and nothing else of
// this program's: every other descriptor it holds (the sockets of network cameras, mail,
// FTP and the servers, files, shared memory, locks, pipes), whoever opened it and
// however, is closed as the child's program starts. Descriptors are marked to close on
// exec rather than closed, so that a start that fails can still be reported.
#include <QString>
#include <QStringList>

class QProcess;

namespace platform {

// For a process started with QProcess::start: set before the start.
void keepOnlyStandardDescriptors(QProcess &process);

// Starts a program that is not waited for and not this program's child, as
// QProcess::startDetached does (the toolkit's own detached start passes on every
// descriptor not marked close-on-exec). Its standard input, output and error are this
// program's. A program without a "/" is looked for in PATH. False, with the reason, when
// the program could not be started.
bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDirectory = {},
                   QString *error = nullptr);

} // namespace platform
