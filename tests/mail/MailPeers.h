/*
 * Starts Python peer scripts on loopback and reads what they saw, for the mail tests. Peer waits
 * for the script's first line to learn its port and stops the script on destruction. Each script
 * writes one JSON object per line to a records file, which readRecords parses and recordsOf
 * filters by its "event" field. checkMessage passes a raw message to a checker script and returns
 * the JSON that script prints. FakeHost stands in for the program: host() gives the mail objects
 * lambdas over its settings and texts maps and appends each log call to its log list, which count,
 * logged and logText then read.
 */
#pragma once
// The mail tests' peers: an SMTP server (aiosmtpd) and a POP3 server (dovecot behind a
// recording relay), each a script run by Debian's Python on loopback; their records;
// and the program services (settings, texts, log) that the mail objects are given.
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "remote/MailSession.h"
#include "support/TestSupport.h"

namespace mailtest {

// QM_MAIL_PEERS is pasted as a string literal before "/", so the build must define it as a quoted
// folder path.
inline QString peerScript(const char *name) { return QStringLiteral(QM_MAIL_PEERS "/") + QString::fromLatin1(name); }

// A peer script that prints "READY <port>" once it listens and ends when its input closes.
class Peer {
public:
    // Blocks for up to 30 s until the script prints a whole line or exits; if that line is not
    // exactly two words with READY first, port_ stays 0, which callers check with ASSERT_GT.
    Peer(const char *script, const QStringList &args)
    {
        // The script's stderr goes straight to the test's stderr, so its tracebacks show in the
        // test output and stdout stays free for the READY line.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"), QStringList{peerScript(script)} + args);
        QByteArray out;
        testsupport::waitFor(
            [&] {
                // Output is gathered across polls because the line may arrive in pieces; anything
                // printed after the first line end is never read.
                out += process_.readAllStandardOutput();
                return out.contains('\n') || process_.state() == QProcess::NotRunning;
            },
            30000);
        // For "READY 40123\n", trimming and splitting give {"READY", "40123"}, so port_ becomes
        // 40123; a word that is not a number gives 0.
        const QList<QByteArray> words = out.trimmed().split(' ');
        if (words.size() == 2 && words[0] == "READY")
            port_ = words[1].toInt();
    }
    ~Peer()
    {
        // Closing stdin tells the script to end; it gets 15 s, then it is killed and given 5 s
        // more, so no script outlives its Peer.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(15000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    int port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

// A missing file gives an empty list; blank lines are skipped, and a line that is not a JSON
// object becomes an empty object instead of failing.
inline QList<QJsonObject> readRecords(const QString &path)
{
    QList<QJsonObject> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            out << QJsonDocument::fromJson(line).object();
    return out;
}

inline QList<QJsonObject> recordsOf(const QList<QJsonObject> &all, const QString &event)
{
    // File order is kept, so [0] means the first such event the peer recorded.
    QList<QJsonObject> out;
    for (const QJsonObject &o : all)
        if (o.value("event").toString() == event)
            out << o;
    return out;
}

// What Python's email package reads in a raw message (check_message.py).
inline QJsonObject checkMessage(const QByteArray &raw)
{
    // The folder and the file in it are removed when dir leaves scope, after the script has been
    // waited for.
    QTemporaryDir dir;
    QFile f(dir.path() + "/msg.eml");
    f.open(QIODevice::WriteOnly);
    f.write(raw);
    f.close();
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {peerScript("check_message.py"), f.fileName()});
    p.waitForFinished(30000);
    // On a timeout or a crash stdout is empty and the result is an empty object, so the callers'
    // field checks fail instead of crashing.
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// The settings, texts and log that the program gives the mail objects.
struct FakeHost {
    // A key that is not set reads as an empty string through host().setting, the same as a blank
    // setting.
    QHash<QString, QString> settings;
    QHash<QString, QString> texts{
        {"lang_mail_err", "Mail error "},
        {"log_mail_log", "SMTP: "},
        {"log_mail_log1", "Mail from "},
        {"log_mail_rest", "Older mail waits; messages: "},
        {"log_reply_cut", "(reply cut)"},
        {"log_session_cut", "(session cut)"},
        {"log_reply_endless", "Reply did not end within lines: "},
        {"log_mail_sent", "E-mail sent."},
        {"log_smtp_err", "Cannot connect to SMTP."},
        {"mail_body_motion", "Motion body"},
        {"mail_body_notice", "Notice line"},
        {"mail_body_scr", "Snapshot body"},
        {"mail_report_notice", "Report notice"},
        {"mail_subject_command", "Command reply"},
        {"mail_subject_motion", "Motion alarm"},
        {"mail_subject_report", "Daily report"},
        {"mail_subject_scr", "Camera snapshot"},
        {"mail_subject_sensor", "Sensor alarm"},
    };
    // Each row is the text and grade passed to Host::log, in call order.
    QList<QPair<QString, int>> log;

    // The lambdas hold this FakeHost's pointer, so it must outlive every mail object given the
    // Host.
    qm::mail::Host host()
    {
        qm::mail::Host h;
        h.setting = [this](const QString &k) { return settings.value(k); };
        h.text = [this](const QString &k) { return texts.value(k); };
        h.log = [this](const QString &t, int g) { log << qMakePair(t, g); };
        return h;
    }
    // The rows whose text begins with prefix.
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const auto &l : log)
            n += l.first.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // Both the whole text and the grade must match.
    bool logged(const QString &text, int grade) const
    {
        for (const auto &l : log)
            if (l.first == text && l.second == grade)
                return true;
        return false;
    }
    // One "grade text" line per row, streamed after a failed expectation to show the whole log.
    QString logText() const
    {
        QString s;
        for (const auto &l : log)
            s += QString::number(l.second) + " " + l.first + "\n";
        return s;
    }
};

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // ASSERT_TRUE in a void helper only returns from this function; the calling test goes on after
    // the failure is recorded.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file reads as empty bytes.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace mailtest
