#pragma once
// One FTP session on a worker thread of its own, on the libcurl session that the mail
// objects use too. The GUI thread hands it one store at a time and hears back through
// queued signals; nothing here blocks the caller.
// The session's easy handle lives as long as the client, so its control connection is
// kept between stores and between ticks until the server or the network ends it.
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

#include "MailSession.h"

class QThread;

struct FtpSettings {
    QString host;
    int port = 21;
    QString user, password;
    bool passive = true;
    // An HTTP proxy reached through CONNECT tunnels; data connections are then passive.
    bool useProxy = false;
    QString proxyHost;
    int proxyPort = 0;
    // A transfer without progress for this long, or a reply that does not come in this
    // time, is given up.
    int stallSeconds = 30;
};

struct FtpStore {
    QString localFile;
    QString remotePath; // the path the server stores under, as sent (folder + name)
    // When not empty: the server's copy of renameFrom is first renamed to renameTo; a
    // failed rename does not stop the store.
    QString renameFrom, renameTo;
};

struct FtpOutcome {
    bool ok = false;
    // The server's reply code when the failure came with one, else libcurl's error.
    long code = 0;
    // No reply came (connection refused, lost, timed out) or the login was refused: later
    // stores would fail too.
    bool sessionDown = false;
    // The rename before the store failed with this code (0: no rename or it worked).
    long renameCode = 0;
    // A reply did not end within the session's line limit and the store was given up.
    bool replyEndless = false;
};

class FtpWorker;

class FtpClient : public QObject {
    Q_OBJECT
public:
    explicit FtpClient(const QString &name, QObject *parent = nullptr);
    ~FtpClient() override;

    // A store is under way.
    bool busy() const { return busy_; }
    // Starts one store; false when one is under way already.
    bool store(const FtpSettings &settings, const FtpStore &job);

    // The remote path as it goes into the URL: percent-encoded except for "/"; a leading
    // "/" (an absolute path) is kept as such.
    static QByteArray urlPath(const QString &remotePath);

signals:
    // What the server said during the last store, as far as the log may show it.
    void serverLines(const QList<qm::mail::ShownLine> &rows);
    void storeDone(const FtpStore &job, const FtpOutcome &outcome);

private:
    QThread *thread_ = nullptr;
    FtpWorker *worker_ = nullptr;
    std::shared_ptr<std::atomic_bool> abort_;
    bool busy_ = false;
};

Q_DECLARE_METATYPE(FtpStore)
Q_DECLARE_METATYPE(FtpOutcome)
Q_DECLARE_METATYPE(qm::mail::ShownLine)
