#pragma once
// FTP upload and the recording mirror. This object owns the FTP queue folder
// (CachePath + "ftp/"), the periodic snapshots of the channels whose FTP switch P_ftp<n>
// is on, the two FTP sessions (the queue's and the mirror's), the copy of finished
// recordings into the mirror folder, and the proxy fields of the settings pages.
//
// The queue walk renames each file to an in-flight name in the same folder just before
// its store and deletes it only after the server took it, so a snapshot written again
// during its upload waits under its own name, and nothing is lost when a store fails:
// in-flight files go first at the next walk.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

#include "FtpClient.h"

class TFormMain;
class QPlainTextEdit;
class QThread;

class FtpUpload : public QObject {
    Q_OBJECT
public:
    explicit FtpUpload(TFormMain *form);
    ~FtpUpload() override;

    // The timers T_ftp (snapshots and the queue) and T_mirror (the mirror).
    void T_ftpTimer();
    void T_mirrorTimer();
    // The switch of one channel's periodic snapshots; sender is its P_ftp<n> panel.
    void P_ftp0Click(QObject *sender);
    // The all-channels button SB_ftp.
    void SB_ftpClick();
    // The proxy check box of the settings pages, and the desktop's proxy read into its fields.
    void CB_net_proxyClick();
    void GetProxy();

    // A queue file's name while its store runs (and after a failed one).
    static QString inFlightName(const QString &name);
    static bool isInFlight(const QString &name);
    // Milliseconds between snapshot ticks for an interval text ("5" stands for empty;
    // a text that is no number, or 0 or less, counts as 10 s).
    static int intervalMs(const QString &text);
    // A proxy variable's value ("host:port" or "scheme://host:port/") as host and port;
    // no port when the value names none. Nothing for an empty value.
    struct Proxy {
        QString host;
        std::optional<QString> port;
    };
    static std::optional<Proxy> parseProxy(const QString &value);

    // The limit of a transfer without progress (seconds), 30 unless a test sets another.
    void setStallSeconds(int seconds) { stallSeconds_ = seconds; }
    FtpClient *queueClient() const { return ftp_; }
    FtpClient *mirrorClient() const { return mirror_; }
    bool walking() const { return walking_; }
    bool mirroring() const { return mirrorLeft_ > 0 || mirror_->busy(); }
    bool copying() const { return copying_; }
    // The recordings the mirror is reading now: the one it copies into the mirror folder
    // and the one it uploads (none, one or two paths). They must not be deleted meanwhile.
    QStringList filesInUse() const;

private:
    QString queueFolder() const;
    FtpSettings settings() const;
    QString setting(const char *key) const;
    bool logOn() const;
    void logServerLines(const QList<qm::mail::ShownLine> &rows);
    void logFailure(const FtpOutcome &outcome);
    void logFailure(long code);

    // The queue walk.
    QStringList queueListing() const;
    void startWalk();
    void nextFile();
    void queueStoreDone(const FtpStore &job, const FtpOutcome &outcome);

    // The mirror.
    void nextMirrorStore();
    void mirrorStoreDone(const FtpStore &job, const FtpOutcome &outcome);
    void nextCopy();
    QPlainTextEdit *memo(const char *name) const;

    TFormMain *form_;
    FtpClient *ftp_;
    FtpClient *mirror_;
    int stallSeconds_ = 30;
    bool walking_ = false;
    QStringList walkLeft_;
    int mirrorLeft_ = 0;
    QString mirrorFile_; // the recording being uploaded
    bool copying_ = false;
    QString copyFile_; // the recording being copied
    QPointer<QThread> copyThread_;
};
