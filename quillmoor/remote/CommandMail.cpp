#include "CommandMail.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>


#include "MailText.h"
#include "RemoteServer.h"
#include "common/ParseInt.h"
#include "core/MiscUtils.h"

using namespace qm::mail;

namespace {
constexpr int kFirstCheckMs = 5000;
constexpr int kFallbackSeconds = 5;
constexpr int kMaxSeconds = 2000000; // a timer interval fits in 32 bits of milliseconds

// The message count of a STAT reply ("+OK 3 4500"), or -1.
qint64 statCount(const QByteArray &line)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() < 2 || words[0] != "+OK")
        return -1;
    bool ok = false;
    const qint64 n = words[1].toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}
} // namespace

QString commandSubject(const QString &subject)
{
    // "Re:", "AW:", "Fwd:", "FW:", "WG:", in any case, as often as they come.
    static const QRegularExpression prefix(QStringLiteral("^\\s*(re|aw|fwd?|wg)\\s*:\\s*"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString rest = subject;
    for (auto m = prefix.match(rest); m.hasMatch(); m = prefix.match(rest))
        rest.remove(0, m.capturedLength());
    return rest;
}

CommandMail::CommandMail(const QString &queueFolder, Host host, QObject *parent)
    : QObject(parent), folder_(queueFolder.endsWith('/') ? queueFolder : queueFolder + '/'), host_(std::move(host))
{
    setObjectName(QStringLiteral("CommandMail"));
    T_mailchk = new QTimer(this);
    T_mailchk->setObjectName(QStringLiteral("T_mailchk"));
    T_mailchk->setInterval(kFirstCheckMs);
    connect(T_mailchk, &QTimer::timeout, this, &CommandMail::T_mailchkTimer);
}

CommandMail::~CommandMail() = default;

void CommandMail::T_mailchkTimer()
{
    // Read again at every tick; no number, or none above 0, means 5 s.
    const auto seconds = qm::parseInt(host_.setting(QStringLiteral("E_mail_chkinterval")));
    const int s = seconds && *seconds > 0 ? std::min(*seconds, kMaxSeconds) : kFallbackSeconds;
    T_mailchk->setInterval(s * 1000);
    if (host_.setting(QStringLiteral("CB_pop_enable")) != QLatin1String("True") ||
        host_.setting(QStringLiteral("E_pop")).trimmed().isEmpty())
        return;
    Checkmail();
}

void CommandMail::Checkmail(std::function<void()> afterLogin)
{
    if (busy_) {
        if (afterLogin) {
            if (loggedIn_)
                afterLogin();
            else
                afterLogin_ << std::move(afterLogin);
        }
        return;
    }
    Job job;
    job.host = host_.setting(QStringLiteral("E_pop")).trimmed();
    job.port = qm::parsePort(host_.setting(QStringLiteral("E_pop_port"))).value_or(110);
    job.user = host_.setting(QStringLiteral("E_pop_user"));
    job.password = host_.setting(QStringLiteral("E_pop_pass"));
    job.loginOnly = host_.setting(QStringLiteral("CB_pop_enable")) != QLatin1String("True");
    busy_ = true;
    loggedIn_ = false;
    error_ = 0;
    if (afterLogin)
        afterLogin_ << std::move(afterLogin);
    if (!worker_.start([this, job] { runSession(job); })) {
        POPRequestDone(CURLE_FAILED_INIT);
        loginFinished();
        sessionClosed();
    }
}

void CommandMail::runSession(const Job &job)
{
    auto post = [this](std::function<void()> call) { worker_.post(std::move(call)); };
    QByteArray lastLine; // outlives the session, whose end still exchanges lines
    {
        CurlSession session(Protocol::Pop3, limits_, worker_.abortFlag());
        CURLcode rc = CURLE_FAILED_INIT;
        QByteArray urlText, user = job.user.toUtf8(), password = job.password.toUtf8();
        if (session.valid()) {
            session.onServerLine = [&](const QByteArray &line, bool) { lastLine = line; };
            QUrl url;
            url.setScheme(QStringLiteral("pop3"));
            url.setHost(job.host);
            url.setPort(job.port);
            url.setPath(QStringLiteral("/"));
            urlText = url.toEncoded();
            CURL *c = session.handle();
            curl_easy_setopt(c, CURLOPT_URL, urlText.constData());
            curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
            if (job.loginOnly) {
                // The login before sending: log in, then QUIT when the session ends.
                curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
                rc = session.perform();
                post([this] { loginFinished(); });
                if (rc == CURLE_OK)
                    session.sayQuit(limits_.responseSeconds);
            } else {
                curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "STAT");
                curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
                rc = session.perform();
                post([this] { loginFinished(); });
                const qint64 count = rc == CURLE_OK ? statCount(lastLine) : 0;
                if (count < 0)
                    rc = CURLE_WEIRD_SERVER_REPLY;
                // Newest first, at most MESSAGES_PER_CHECK of them; the older ones wait.
                const qint64 oldest = std::max<qint64>(1, count - MESSAGES_PER_CHECK + 1);
                if (rc == CURLE_OK)
                    post([this, count] { mailboxCounted(count); });
                // Each header is judged on the GUI thread before going on.
                for (qint64 n = count; n >= oldest && rc == CURLE_OK && !worker_.aborted(); --n) {
                    const QByteArray top = "TOP " + QByteArray::number(n) + " 0";
                    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, top.constData());
                    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
                    rc = session.perform();
                    if (rc != CURLE_OK)
                        break;
                    worker_.wake([this] { decision_ = -1; });
                    post([this, header = session.body] { examine(header); });
                    int decision = -1;
                    worker_.wait([&] {
                        decision = decision_;
                        return decision >= 0;
                    });
                    if (worker_.aborted())
                        break;
                    if (decision == 1) {
                        const QByteArray dele = "DELE " + QByteArray::number(n);
                        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, dele.constData());
                        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
                        rc = session.perform();
                    }
                }
            }
            if (session.replyGivenUp())
                rc = CURLE_WEIRD_SERVER_REPLY;
        } else {
            post([this] { loginFinished(); });
        }
        if (!worker_.aborted())
            post([this, rc, endless = session.replyGivenUp()] {
                if (endless)
                    host_.log(endlessReplyText(host_.text), 3);
                POPRequestDone(int(rc));
            });
    } // the session ends here (QUIT)
    post([this] { sessionClosed(); });
}

void CommandMail::loginFinished()
{
    loggedIn_ = true;
    const auto waiting = std::exchange(afterLogin_, {});
    for (const auto &f : waiting)
        f();
}

void CommandMail::mailboxCounted(qint64 count)
{
    // Said once while the mailbox holds more than one check examines.
    const bool more = count > MESSAGES_PER_CHECK;
    if (more && !restSaid_)
        host_.log(host_.text(QStringLiteral("log_mail_rest")) + QString::number(count), 1);
    restSaid_ = more;
}

void CommandMail::examine(const QByteArray &header)
{
    const HeaderFields h = parseHeader(header);
    auto setting = [this](const char *key) { return host_.setting(QString::fromLatin1(key)); };

    // A command's first token is the code, ended by ";" (after the prefixes that a reply
    // or a forward adds); without a code nothing is a command.
    const QString subject = commandSubject(h.subject);
    const bool command = subject.contains(QLatin1Char(';')) &&
                         qm::remote::firstTokenIsCode(subject.toUtf8(), setting("E_auth_code").toUtf8());
    // Only a command mail is worth a line; ordinary mail stays unremarked in the mailbox.
    if (command && setting("CB_mail_log") == QLatin1String("True"))
        host_.log(host_.text(QStringLiteral("log_mail_log1")) + h.from, 0);
    // The sender filter: the address in From must be the configured one.
    bool sender = true;
    if (setting("CB_proc_from") == QLatin1String("True")) {
        const QString wanted = setting("E_proc_from").trimmed();
        sender = !wanted.isEmpty() && addressOf(h.from).compare(wanted, Qt::CaseInsensitive) == 0;
    }
    if (!command || !sender || !processor_) {
        decide(false);
        return;
    }
    QPointer<CommandMail> self(this);
    const QString reply = processor_(subject);
    if (!self)
        return; // the program is ending; the worker was told by the destructor
    const QString failure = writeReply(reply);
    if (!failure.isEmpty())
        host_.log(QStringLiteral("Cache Error (email)! ") + failure, 4);
    decide(true);
}

void CommandMail::decide(bool remove)
{
    worker_.wake([this, remove] { decision_ = remove ? 1 : 0; });
}

QString CommandMail::writeReply(const QString &reply)
{
    QString text;
    for (const QString &line : reply.split('\n')) {
        QString l = line;
        if (l.endsWith('\r'))
            l.chop(1);
        text += l + QLatin1String("\r\n");
    }
    if (reply.endsWith('\n'))
        text.chop(2); // the reply's own last line end
    // Written whole under a hidden name, then given its final name as producers do.
    QTemporaryFile part(folder_ + MiscUtils::PARTIAL_PREFIX + "reply-XXXXXX");
    if (!part.open() || part.write(text.toUtf8()) != text.toUtf8().size() || !part.flush())
        return part.errorString();
    // Each reply has a name of its own, so a second command mail does not replace the
    // first reply before it is sent.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_HHmmss"));
    for (int n = 1; n < 100; ++n) {
        const QString name = "feedback_" + stamp + (n > 1 ? QStringLiteral("_%1").arg(n, 2, 10, QLatin1Char('0')) : QString()) + ".cmd";
        if (MiscUtils::CopyFileNoOverwrite(part.fileName(), folder_ + name))
            return {};
        if (!QFileInfo::exists(folder_ + name))
            return QStringLiteral("cannot write ") + folder_ + name;
    }
    return QStringLiteral("no free reply name");
}

void CommandMail::POPRequestDone(int error)
{
    error_ = error;
    if (error != 0)
        host_.log(host_.text(QStringLiteral("lang_mail_err")) + QString::number(error), 3);
}

void CommandMail::sessionClosed()
{
    worker_.join();
    busy_ = false;
    loggedIn_ = false;
    const auto waiting = std::exchange(afterLogin_, {});
    emit sessionEnded(error_);
    for (const auto &f : waiting)
        f();
}
