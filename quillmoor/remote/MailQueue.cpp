#include "MailQueue.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cstring>

#include "common/ParseInt.h"
#include "core/MiscUtils.h"
#include "common/ValueList.h"

using namespace qm::mail;

namespace {

constexpr int kFirstPassMs = 5000;
constexpr int kPassMs = 60000;
constexpr qint64 kDefaultBudgetKb = 5000;

// The message as libcurl reads it: literal parts as they are, files as base64 lines,
// read while sending so a large clip is never held in memory.
class MessageReader {
public:
    explicit MessageReader(QList<Segment> segments) : segments_(std::move(segments)) {}

    static size_t callback(char *buffer, size_t size, size_t count, void *self)
    {
        return static_cast<MessageReader *>(self)->read(buffer, size * count);
    }

private:
    size_t read(char *out, size_t max)
    {
        size_t done = 0;
        while (done < max) {
            if (pos_ >= buffer_.size()) {
                buffer_.clear();
                pos_ = 0;
                if (!refill())
                    return failed_ ? CURL_READFUNC_ABORT : done;
                continue;
            }
            const size_t n = std::min(max - done, size_t(buffer_.size() - pos_));
            memcpy(out + done, buffer_.constData() + pos_, n);
            pos_ += qsizetype(n);
            done += n;
        }
        return done;
    }

    bool refill()
    {
        while (index_ < segments_.size()) {
            const Segment &s = segments_[index_];
            if (s.file.isEmpty()) {
                buffer_ = s.bytes;
                ++index_;
                if (!buffer_.isEmpty())
                    return true;
                continue;
            }
            if (!file_.isOpen()) {
                file_.setFileName(s.file);
                if (!file_.open(QIODevice::ReadOnly)) {
                    failed_ = true; // deleted or locked since the pass listed it
                    return false;
                }
            }
            constexpr qint64 kLine = 57; // 57 bytes make one base64 line of 76 characters
            const QByteArray chunk = file_.read(kLine * 64);
            if (chunk.isNull() && file_.error() != QFileDevice::NoError) {
                failed_ = true;
                return false;
            }
            if (chunk.isEmpty()) {
                file_.close();
                ++index_;
                continue;
            }
            for (qsizetype i = 0; i < chunk.size(); i += kLine)
                buffer_ += chunk.mid(i, kLine).toBase64() + "\r\n";
            return true;
        }
        return false;
    }

    QList<Segment> segments_;
    int index_ = 0;
    QFile file_;
    QByteArray buffer_;
    qsizetype pos_ = 0;
    bool failed_ = false;
};

// A text file's content as body lines: its lines, each ended by a line end.
QString bodyLines(const QByteArray &content)
{
    QString text = qm::ValueList::decode8Bit(content);
    if (!text.isEmpty() && !text.endsWith('\n') && !text.endsWith('\r'))
        text += QLatin1String("\r\n");
    return text;
}

// The domain part of our message identifiers: the greeting name when it is a host name.
QByteArray idDomain(const QString &greeting)
{
    static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return host.match(greeting).hasMatch() ? greeting.toLatin1() : QByteArray("quillmoor.localhost");
}

} // namespace

MailQueue::MailQueue(const QString &queueFolder, Host host, QObject *parent)
    : QObject(parent), folder_(queueFolder.endsWith('/') ? queueFolder : queueFolder + '/'), host_(std::move(host))
{
    setObjectName(QStringLiteral("MailQueue"));
    T_mail = new QTimer(this);
    T_mail->setObjectName(QStringLiteral("T_mail"));
    T_mail->setInterval(kFirstPassMs);
    connect(T_mail, &QTimer::timeout, this, &MailQueue::T_mailTimer);
}

MailQueue::~MailQueue() = default;

void MailQueue::T_mailTimer()
{
    T_mail->setInterval(kPassMs);
    if (!host_.setting(QStringLiteral("E_smtp")).trimmed().isEmpty())
        Sendmail();
}

QList<MailQueue::Taken> MailQueue::listKind(Kind kind) const
{
    QList<Taken> inFlight, fresh;
    // Complete files only: no producer's temporary copy, nothing hidden, nothing empty.
    for (const QString &name : MiscUtils::QueueFiles(folder_)) {
        if (const auto original = originalOfInFlight(name)) {
            if (kindOfName(*original) == kind)
                inFlight << Taken{folder_ + name, *original, 0, {}};
        } else if (kindOfName(name) == kind) {
            fresh << Taken{folder_ + name, name, 0, {}};
        }
    }
    // Name order, so passes, budgets and texts do not depend on the directory's order.
    auto byName = [](const Taken &a, const Taken &b) { return nameLess(a.name, b.name); };
    std::sort(inFlight.begin(), inFlight.end(), byName);
    std::sort(fresh.begin(), fresh.end(), byName);
    return inFlight + fresh;
}

std::array<bool, kKindCount> MailQueue::waitingKinds() const
{
    std::array<bool, kKindCount> out{};
    for (const QString &name : MiscUtils::QueueFiles(folder_)) {
        const auto original = originalOfInFlight(name);
        if (const auto kind = kindOfName(original ? *original : name))
            out[size_t(*kind)] = true;
    }
    return out;
}

bool MailQueue::takeFile(Taken &file)
{
    if (!originalOfInFlight(QFileInfo(file.path).fileName())) {
        // Renamed to an in-flight name in the same folder until the mail is accepted.
        bool moved = false;
        for (int n = 1; n < 1000 && !moved; ++n) {
            const QString target = folder_ + inFlightName(file.name, n);
            if (QFileInfo::exists(target))
                continue;
            if (!QFile::rename(file.path, target))
                return false; // gone or not ours to move
            file.path = target;
            moved = true;
        }
        if (!moved)
            return false;
    }
    const QFileInfo fi(file.path);
    if (!fi.isFile())
        return false;
    file.size = fi.size();
    if (isTextKind(*kindOfName(file.name))) {
        QFile f(file.path);
        if (!f.open(QIODevice::ReadOnly))
            return false; // left in flight; the next pass of its kind tries it first
        file.text = bodyLines(f.readAll());
    }
    return true;
}

void MailQueue::Sendmail()
{
    if (busy_)
        return;
    const auto budgetKb = qm::parseInt(host_.setting(QStringLiteral("E_email_size")));
    const qint64 budget = qint64(budgetKb ? *budgetKb : kDefaultBudgetKb) * 1000;
    const std::array<bool, kKindCount> waiting = waitingKinds();
    for (Kind kind : passOrder(passedOver_)) {
        QList<Taken> taken;
        qint64 total = 0;
        for (Taken file : listKind(kind)) {
            // The file that crosses the budget is still taken; the walk stops after it.
            if (!taken.isEmpty() && total > budget)
                break;
            if (!takeFile(file))
                continue;
            total += file.size;
            taken << file;
        }
        if (taken.isEmpty())
            continue;

        // The kinds left waiting in this pass count it; the kind sent starts again at 0.
        for (Kind k : kKinds)
            passedOver_[size_t(k)] = k != kind && waiting[size_t(k)] ? passedOver_[size_t(k)] + 1 : 0;

        busy_ = true;
        sent_ = false;
        taken_ = taken;
        pending_ = std::make_unique<Outgoing>(buildMail(kind, taken));
        // POP3 before SMTP: sending starts once the POP3 login has finished.
        if (host_.setting(QStringLiteral("CB_pop4smtp")) == QLatin1String("True") &&
            host_.setting(QStringLiteral("CB_pop_enable")) != QLatin1String("True") && popLogin_) {
            QPointer<MailQueue> self(this);
            popLogin_([self] {
                if (self)
                    self->startSmtp();
            });
        } else {
            startSmtp();
        }
        return;
    }
}

Outgoing MailQueue::buildMail(Kind kind, const QList<Taken> &taken)
{
    auto setting = [this](const char *key) { return host_.setting(QString::fromLatin1(key)); };
    auto text = [this](const char *key) { return host_.text(QString::fromLatin1(key)); };

    Outgoing m;
    m.host = setting("E_smtp").trimmed();
    m.port = qm::parsePort(setting("E_smtp_port")).value_or(25);
    m.from = headerSafe(setting("E_mail_from")).trimmed();
    m.greeting = greetingName(m.from);
    m.authenticate = setting("CB_smtp_auth") == QLatin1String("True") && setting("CB_pop4smtp") != QLatin1String("True");
    m.user = setting("E_smtp_user");
    m.password = setting("E_smtp_pass");
    m.recipients = splitRecipients(setting("E_mail_to"));
    for (QString &r : m.recipients)
        r = headerSafe(r);

    QString subject, body;
    switch (kind) {
    case Kind::Sensor:
    case Kind::Command:
    case Kind::Report:
        // Each file's lines, an empty line after each file, then the notice.
        for (const Taken &t : taken)
            body += t.text + QLatin1String("\r\n");
        body += text(kind == Kind::Report ? "mail_report_notice" : "mail_body_notice") + QLatin1String("\r\n");
        subject = text(kind == Kind::Sensor ? "mail_subject_sensor"
                        : kind == Kind::Command ? "mail_subject_command" : "mail_subject_report");
        break;
    case Kind::Picture:
    case Kind::Clip: {
        // A picture asked for by command has its own texts; they follow the last
        // picture taken into this mail.
        const bool commandPicture = kind == Kind::Picture && taken.last().name.startsWith(QLatin1String("CAM"));
        body = text(commandPicture ? "mail_body_scr" : "mail_body_motion") + QLatin1String("\r\n") +
               text("mail_body_notice") + QLatin1String("\r\n");
        subject = text(commandPicture ? "mail_subject_scr" : "mail_subject_motion");
        break;
    }
    }

    QByteArray head;
    head += "From: \"Quillmoor Zizorodovezi\" <" + m.from.toUtf8() + ">\r\n";
    head += "To: " + (m.recipients.isEmpty() ? QByteArray("undisclosed-recipients:;") : m.recipients.join(", ").toUtf8()) + "\r\n";
    head += "Subject: " + encodeHeaderWords(subject) + "\r\n";
    head += "Date: " + rfc5322Date(QDateTime::currentDateTime()) + "\r\n";
    head += "Message-ID: <" + QUuid::createUuid().toString(QUuid::Id128).toLatin1() + '@' + idDomain(m.greeting) + ">\r\n";
    head += "MIME-Version: 1.0\r\n";
    const QByteArray textPart = "Content-Type: text/plain; charset=UTF-8\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                quotedPrintable(body);
    if (isTextKind(kind)) {
        m.message << Segment{head + textPart, {}};
        return m;
    }
    // "=_" never occurs in quoted-printable or base64 text.
    const QByteArray boundary = "=_qm_" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    m.message << Segment{head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" +
                             "This is a multi-part message in MIME format.\r\n--" + boundary + "\r\n" + textPart,
                         {}};
    // Each delimiter begins with the line end that ends the part before it.
    for (const Taken &t : taken) {
        m.message << Segment{"\r\n--" + boundary + "\r\nContent-Type: " + contentTypeOf(t.name) + "; " +
                                 nameParameter("name", t.name) + "\r\nContent-Transfer-Encoding: base64\r\n" +
                                 "Content-Disposition: attachment; " + nameParameter("filename", t.name) + "\r\n\r\n",
                             {}};
        m.message << Segment{{}, t.path};
    }
    m.message << Segment{"\r\n--" + boundary + "--\r\n", {}};
    return m;
}

void MailQueue::startSmtp()
{
    host_.log(QStringLiteral("Connecting to SMTP server ..."), -1);
    QUrl url;
    url.setScheme(QStringLiteral("smtp"));
    url.setHost(pending_->host, QUrl::StrictMode);
    url.setPort(pending_->port);
    url.setPath('/' + pending_->greeting);
    bool started = url.isValid() && !pending_->host.isEmpty();
    if (started)
        started = worker_.start([this, mail = std::move(*pending_)] { runSession(mail); });
    pending_.reset();
    if (!started) {
        SMTPStartFailed();
        sessionClosed();
    }
}

void MailQueue::SMTPStartFailed()
{
    host_.log(host_.text(QStringLiteral("log_smtp_err")), 3);
}

void MailQueue::runSession(const Outgoing &mail)
{
    auto post = [this](std::function<void()> call) { worker_.post(std::move(call)); };
    // What the session's line handlers touch outlives the session, whose end still
    // exchanges lines.
    int step = StepConnect;
    int reply = 0;         // the server's reply to our last line
    bool quitting = false; // a failed session says goodbye before it reports
    ServerLineLog shown;   // what of the server's lines the log gets
    {
        CurlSession session(Protocol::Smtp, limits_, worker_.abortFlag());
        if (!session.valid()) {
            post([this] { SMTPStartFailed(); });
        } else {
            session.onServerLine = [&](const QByteArray &line, bool last) {
                if (const int code = replyCode(line); code && !quitting)
                    reply = code;
                if (auto row = shown.take(line, last))
                    post([this, row = *row] { SMTPResponse(row); });
            };
            // Our lines are never shown (they carry the credentials); their verbs give the step.
            session.onClientLine = [&](const QByteArray &line) {
                const qsizetype blank = line.indexOf(' ');
                const QByteArray verb = (blank < 0 ? line : line.left(blank)).toUpper();
                if (verb == "QUIT") {
                    quitting = true;
                    return;
                }
                reply = 0;
                if (verb == "EHLO")
                    step = StepEhlo;
                else if (verb == "HELO")
                    step = StepHelo;
                else if (verb == "AUTH")
                    step = StepAuth;
                else if (verb == "MAIL" || verb == "RCPT" || verb == "DATA")
                    step = StepMail;
            };
            CURL *c = session.handle();
            QUrl url;
            url.setScheme(QStringLiteral("smtp"));
            url.setHost(mail.host);
            url.setPort(mail.port);
            url.setPath('/' + mail.greeting);
            const QByteArray urlText = url.toEncoded();
            curl_easy_setopt(c, CURLOPT_URL, urlText.constData());
            const QByteArray from = '<' + mail.from.toUtf8() + '>';
            curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
            curl_slist *rcpt = nullptr;
            for (const QString &r : mail.recipients)
                rcpt = curl_slist_append(rcpt, ('<' + r.toUtf8() + '>').constData());
            curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
            const QByteArray user = mail.user.toUtf8(), password = mail.password.toUtf8();
            if (mail.authenticate) {
                curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
                curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
            }
            MessageReader reader(mail.message);
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &MessageReader::callback);
            curl_easy_setopt(c, CURLOPT_READDATA, &reader);
            const CURLcode rc = session.perform();
            curl_slist_free_all(rcpt);
            curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
            if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_OUT_OF_MEMORY) {
                post([this] { SMTPStartFailed(); });
            } else if (session.replyGivenUp()) {
                post([this, request = step] {
                    host_.log(endlessReplyText(host_.text), 3);
                    SMTPRequestDone(request, CURLE_WEIRD_SERVER_REPLY);
                });
            } else {
                // The code is the server's refusal, or libcurl's error when no reply came.
                const int error = rc == CURLE_OK ? 0 : reply >= 400 ? reply : int(rc);
                const int request = rc == CURLE_OK ? int(StepMail) : step;
                post([this, request, error] { SMTPRequestDone(request, error); });
            }
        }
    } // the session ends here (QUIT)
    post([this] { sessionClosed(); });
}

void MailQueue::SMTPResponse(const ShownLine &row)
{
    host_.log(host_.text(QStringLiteral("log_mail_log")) + shownText(row, host_.text), 0);
}

void MailQueue::SMTPRequestDone(int request, int error)
{
    if (error != 0) {
        // The files stay in flight; the next pass of their kind takes them first.
        host_.log(host_.text(QStringLiteral("lang_mail_err")) + QString::number(error) + " [" + QString::number(request) + "]", 3);
        return;
    }
    host_.log(host_.text(QStringLiteral("log_mail_sent")), -1);
    sent_ = true;
    for (const Taken &t : taken_)
        QFile::remove(t.path); // one that stays is sent again later
}

void MailQueue::sessionClosed()
{
    worker_.join();
    busy_ = false;
    taken_.clear();
    emit sessionEnded(sent_);
}
