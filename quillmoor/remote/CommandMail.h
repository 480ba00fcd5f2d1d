#pragma once
// Command mail: at an interval the timer T_mailchk logs in to the POP3 server and looks
// at the header of every message, newest first (at most MESSAGES_PER_CHECK in one
// check). A message whose subject begins with the
// authorisation code as its first token, ended by ";" (after any "Re:", "AW:", "Fwd:",
// "FW:" or "WG:" that a reply or forward adds), and, with the sender filter on, whose
// sender is the configured address, is a command: the command processor runs its subject
// (without those prefixes), the reply is queued as a mail, and the message is deleted.
// Other mail stays in the mailbox, unremarked in the log. One subject is one try at the
// code.
// The same client also makes the POP3 login that some servers want before sending.
//
// The session runs on a worker thread; each header comes to the GUI thread, which
// decides and runs the commands, and only then does the worker delete that message
// and go on.
#include <QObject>
#include <QString>
#include <functional>

#include "MailSession.h"

class QTimer;

// The subject without the reply and forward prefixes that mail programs put before it.
QString commandSubject(const QString &subject);

class CommandMail : public QObject {
    Q_OBJECT
public:
    // The most messages one check examines, the newest first; a mailbox that holds more
    // (or a server that claims to) is said once, and the older ones wait.
    static constexpr int MESSAGES_PER_CHECK = 100;

    // Runs the commands of a subject and returns the reply text.
    using Processor = std::function<QString(const QString &)>;

    CommandMail(const QString &queueFolder, qm::mail::Host host, QObject *parent = nullptr);
    ~CommandMail() override;

    // The timer of the checks: 5 s after start, then every E_mail_chkinterval seconds.
    QTimer *timer() const { return T_mailchk; }
    void setProcessor(Processor processor) { processor_ = std::move(processor); }
    bool hasProcessor() const { return bool(processor_); }
    void setTimeLimits(qm::mail::TimeLimits limits) { limits_ = limits; }

    // The timer's tick: the next interval from the setting, and a check when command
    // mail is on and a server is set.
    void T_mailchkTimer();
    // One POP3 session. With command mail off it only logs in and quits (the login
    // before sending). afterLogin runs once the login has finished, whether it
    // succeeded or not; when a session is already under way no other starts, and
    // afterLogin waits for that session's login.
    void Checkmail(std::function<void()> afterLogin = {});
    bool busy() const { return busy_; }

signals:
    // A session has ended; error is 0 when every request succeeded.
    void sessionEnded(int error);

private:
    struct Job {
        QString host;
        int port = 110;
        QString user, password;
        bool loginOnly = false;
    };
    void runSession(const Job &job);
    void loginFinished();
    void mailboxCounted(qint64 count);
    void examine(const QByteArray &header);
    void decide(bool remove);
    QString writeReply(const QString &reply);
    void POPRequestDone(int error);
    void sessionClosed();

    QString folder_;
    qm::mail::Host host_;
    qm::mail::TimeLimits limits_;
    Processor processor_;
    QTimer *T_mailchk = nullptr;

    bool busy_ = false;
    bool loggedIn_ = false; // the login of the session under way has finished
    int error_ = 0;
    bool restSaid_ = false; // the last check left older messages unexamined
    QList<std::function<void()>> afterLogin_;
    int decision_ = -1; // -1 none yet, 0 keep the message, 1 delete it (guarded by worker_)
    qm::mail::SessionWorker worker_{this};
};
