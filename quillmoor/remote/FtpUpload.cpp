/*
 * Moves pictures and recordings off the station over FTP and to a copy folder. On each T_ftp tick
 * it saves a JPEG for every connected channel whose FTP panel is lime into the queue folder. It
 * then walks the queue one file at a time through ftp_: each file is renamed with ".sending"
 * before its store and deleted when the store succeeds, so a failed file is sent first on a later
 * tick. T_mirror drives two further lists held in memos: M_ftp lines are uploaded through the
 * separate client mirror_, and M_copy lines are copied to a folder on a thread of their own. The
 * walk state and both counters live in members and advance from the completion handlers.
 */
#include "FtpUpload.h"

#include <QDateTime>
#include <QBoxLayout>
#include <QLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>

#include "common/ParseInt.h"
#include "core/MiscUtils.h"
#include "core/FormMain.h"
#include "platform/capture/TVideoCapX.h"

using platform::TCheckBox;
using platform::TEdit;
using platform::TPanel;
using platform::TShapeButton;

namespace {

// Appended to a queue file's name while a store of it is under way; a failed store leaves the file
// under this name.
const QLatin1String kInFlightSuffix(".sending");
// The status panels' colours: FTP on, off, and the master arm's disarmed state.
const QColor kLime(0x00FF00);
const QColor kGray(0x808080);
const QColor kRed(0xFF0000);

// The panels' first colour is Qt's grey until a channel is set up.
bool isGray(const QColor &c) { return c == kGray || c == QColor(Qt::gray); }

bool hasSuffix(const QString &name, const char *suffix)
{
    return name.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

// Only pictures and clips are queue files; case is ignored, so "X.JPG" counts too.
bool isQueueName(const QString &name) { return hasSuffix(name, ".jpg") || hasSuffix(name, ".avi"); }

// The lines of a mirror memo, first line first.
QStringList memoLines(const QPlainTextEdit *m)
{
    return m ? m->toPlainText().split(QLatin1Char('\n')) : QStringList();
}

QString firstLine(const QPlainTextEdit *m)
{
    const QStringList lines = memoLines(m);
    return lines.isEmpty() ? QString() : lines.first().trimmed();
}

// Only the first line whose trimmed text matches is removed; a duplicate stays for a later pass.
void removeLine(QPlainTextEdit *m, const QString &line)
{
    QStringList lines = memoLines(m);
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].trimmed() == line) {
            lines.removeAt(i);
            break;
        }
    m->setPlainText(lines.join(QLatin1Char('\n')));
}

void appendLine(QPlainTextEdit *m, const QString &line)
{
    QStringList lines = memoLines(m);
    // Trailing blank lines are dropped before appending, because T_mirrorTimer stops counting at
    // the first blank line and would never reach a line written after one.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    lines << line;
    m->setPlainText(lines.join(QLatin1Char('\n')));
}

} // namespace

FtpUpload::FtpUpload(TFormMain *form) : QObject(form), form_(form)
{
    setObjectName(QStringLiteral("FtpUpload"));
    ftp_ = new FtpClient(QStringLiteral("FTP"), this);
    mirror_ = new FtpClient(QStringLiteral("FTPmirror"), this);
    connect(ftp_, &FtpClient::serverLines, this, &FtpUpload::logServerLines);
    connect(mirror_, &FtpClient::serverLines, this, &FtpUpload::logServerLines);
    connect(ftp_, &FtpClient::storeDone, this, &FtpUpload::queueStoreDone);
    connect(mirror_, &FtpClient::storeDone, this, &FtpUpload::mirrorStoreDone);

    // The channels' switches and the all-channels button on the log page's menu.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (auto *p = form_->Find<TPanel>("P_ftp" + QString::number(n))) {
            if (p->caption().isEmpty())
                p->setCaption(QStringLiteral("FTP"));
            // The panel is captured, so the shared handler knows which channel was clicked.
            connect(p, &TPanel::clicked, this, [this, p] { P_ftp0Click(p); });
        }
    // The all-channels button stands with the other all-channel buttons (arm, record) on
    // the side bar, above the maximise button.
    auto *button = form_->Find<TShapeButton>("SB_ftp");
    // A button made here starts with tag -1, so the first SB_ftpClick switches every channel on.
    if (!button) {
        button = new TShapeButton(form_->P_Side);
        button->setObjectName(QStringLiteral("SB_ftp"));
        button->setCaption(QStringLiteral("FTP"));
        button->setToolTip(QStringLiteral("Enable / Disable FTP"));
        button->setTag(-1);
        if (auto *layout = qobject_cast<QBoxLayout *>(form_->P_Side->layout())) {
            const int at = layout->indexOf(form_->Find<QWidget>("SB_maximize"));
            // Inserted before SB_maximize when the layout holds it, else at the end of the side
            // bar.
            layout->insertWidget(at >= 0 ? at : layout->count(), button);
        }
    }
    connect(button, &QPushButton::clicked, this, &FtpUpload::SB_ftpClick);

    if (auto *box = form_->Find<TCheckBox>("CB_net_proxy"))
        connect(box, &QCheckBox::clicked, this, &FtpUpload::CB_net_proxyClick);

    // The mirror lists, when the storage timer has not made them.
    for (const char *name : {"M_copy", "M_ftp"})
        if (!memo(name)) {
            auto *holder = form_->Find<QWidget>("Tab_lang");
            auto *m = new QPlainTextEdit(holder);
            m->setObjectName(QString::fromLatin1(name));
            if (holder && holder->layout())
                holder->layout()->addWidget(m);
        }

    if (auto *t = form_->Find<QTimer>("T_ftp")) {
        connect(t, &QTimer::timeout, this, &FtpUpload::T_ftpTimer);
        t->start();
    }
    if (auto *t = form_->Find<QTimer>("T_mirror")) {
        connect(t, &QTimer::timeout, this, &FtpUpload::T_mirrorTimer);
        t->start();
    }
}

FtpUpload::~FtpUpload()
{
    if (copyThread_)
        copyThread_->wait();
}

QString FtpUpload::inFlightName(const QString &name) { return name + kInFlightSuffix; }

bool FtpUpload::isInFlight(const QString &name)
{
    return name.endsWith(kInFlightSuffix) && isQueueName(name.chopped(kInFlightSuffix.size()));
}

int FtpUpload::intervalMs(const QString &text)
{
    const auto seconds = qm::parseInt(text.trimmed());
    if (!seconds || *seconds <= 0)
        return 10000;
    // "5" gives 5000 ms; an empty, zero, negative or unparsable value gives 10000 ms; a value
    // above INT_MAX / 1000 s is capped at 2147483000 ms so the product cannot overflow.
    return *seconds > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : *seconds * 1000;
}

std::optional<FtpUpload::Proxy> FtpUpload::parseProxy(const QString &value)
{
    QString v = value.trimmed();
    if (v.isEmpty())
        return std::nullopt;
    if (const auto scheme = v.indexOf(QLatin1String("://")); scheme >= 0)
        v = v.mid(scheme + 3);
    if (const auto slash = v.indexOf(QLatin1Char('/')); slash >= 0)
        v = v.left(slash);
    if (const auto at = v.lastIndexOf(QLatin1Char('@')); at >= 0)
        v = v.mid(at + 1); // a login in the value is not part of the host
    Proxy p;
    const auto colon = v.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        p.host = v;
        return p;
    }
    p.host = v.left(colon);
    // Without a colon the port stays unset and GetProxy leaves the port field as it is; the port
    // text is at most 10 characters and is not checked here.
    p.port = v.mid(colon + 1, 10);
    return p;
}

QString FtpUpload::setting(const char *key) const { return form_->System->value(QString::fromLatin1(key)); }

bool FtpUpload::logOn() const { return setting("CB_ftp_log") == QLatin1String("True"); }

QString FtpUpload::queueFolder() const { return form_->CachePath + QStringLiteral("ftp/"); }

QPlainTextEdit *FtpUpload::memo(const char *name) const { return form_->Find<QPlainTextEdit>(QString::fromLatin1(name)); }

FtpSettings FtpUpload::settings() const
{
    FtpSettings s;
    s.host = setting("E_ftp_server").trimmed();
    // A missing or invalid port falls back to 21 for the server and to 0 for the proxy.
    s.port = qm::parsePort(setting("E_ftp_port")).value_or(21);
    s.user = setting("E_ftp_user");
    s.password = setting("E_ftp_pass");
    s.passive = setting("CB_ftp_passive") == QLatin1String("True");
    s.useProxy = setting("CB_net_proxy") == QLatin1String("True");
    s.proxyHost = setting("E_net_proxy").trimmed();
    s.proxyPort = qm::parsePort(setting("E_net_port")).value_or(0);
    s.stallSeconds = stallSeconds_;
    return s;
}

void FtpUpload::logServerLines(const QList<qm::mail::ShownLine> &rows)
{
    if (!logOn())
        return;
    const auto text = [this](const QString &key) { return form_->LangText(key); };
    for (const qm::mail::ShownLine &row : rows)
        form_->Log(form_->LangText("log_ftp_log") + qm::mail::shownText(row, text), 0);
}

void FtpUpload::logFailure(const FtpOutcome &outcome)
{
    if (outcome.replyEndless)
        form_->Log(qm::mail::endlessReplyText([this](const QString &key) { return form_->LangText(key); }), 3);
    logFailure(outcome.code);
}

void FtpUpload::logFailure(long code) { form_->Log(form_->LangText("log_ftp_err") + QString::number(code), 3); }

// ---------------------------------------------------------------- snapshots and queue

void FtpUpload::T_ftpTimer()
{
    if (setting("E_ftp_server").trimmed().isEmpty())
        return;
    // An empty interval is written back as "5", so this tick and later ones use 5000 ms; a changed
    // interval takes effect from the next tick.
    if (setting("E_ftp_interval").trimmed().isEmpty())
        form_->System->setValue(QStringLiteral("E_ftp_interval"), QStringLiteral("5"));
    if (auto *t = form_->Find<QTimer>("T_ftp")) {
        const int ms = intervalMs(setting("E_ftp_interval"));
        if (t->interval() != ms)
            t->setInterval(ms);
    }

    // The master arm panel: without one the system counts as not disarmed.
    const auto *master = form_->Find<TPanel>("P_arm");
    // A red master panel stops new snapshots; it does not stop the queue walk below.
    const bool disarmed = master && master->color() == kRed;
    const QString folder = queueFolder();
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        const QString c = QString::number(n);
        auto *panel = form_->Find<TPanel>("P_ftp" + c);
        auto *control = form_->Find<platform::TVideoCapX>("V" + c);
        if (!panel || !control || !control->connected())
            continue;
        // One fixed name per channel; panel tag 1 selects the "_TIMECODE" name, which nextFile
        // turns into a rename of the server's earlier copy.
        const QString file = folder + "camera" + c + (panel->tag() == 1 ? "_TIMECODE.jpg" : ".jpg");
        if (panel->color() == kLime) {
            if (!disarmed && !control->SaveFrameJPG(file, 80))
                form_->Log(form_->LangText("log_fail_frame"), 1);
        } else if (QFile::exists(file)) {
            QFile::remove(file);
        }
    }

    // A walk already under way, or a store that is still running, is left to finish; the next tick
    // lists the queue again.
    if (walking_ || ftp_->busy())
        return;
    walkLeft_ = queueListing();
    if (walkLeft_.isEmpty())
        return;
    walking_ = true;
    nextFile();
}

QStringList FtpUpload::queueListing() const
{
    // Name order without regard to case; files left in flight first, then pictures, then
    // clips. Temporary names of producers' copies are not queue files.
    QStringList all = MiscUtils::QueueFiles(queueFolder());
    // Case-insensitive order, with a case-sensitive tie-break so that names differing only in case
    // still get a fixed order.
    std::sort(all.begin(), all.end(), [](const QString &a, const QString &b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    QStringList flightPictures, flightClips, pictures, clips;
    for (const QString &name : all) {
        const bool flight = isInFlight(name);
        const QString base = flight ? name.chopped(kInFlightSuffix.size()) : name;
        if (hasSuffix(base, ".jpg"))
            (flight ? flightPictures : pictures) << name;
        else if (hasSuffix(base, ".avi"))
            (flight ? flightClips : clips) << name;
    }
    // For example "b.avi", "a.jpg.sending" and "c.jpg" come out as "a.jpg.sending", "c.jpg",
    // "b.avi"; names that are neither pictures nor clips are dropped.
    return flightPictures + flightClips + pictures + clips;
}

void FtpUpload::nextFile()
{
    const QString dir = queueFolder();
    // Emptying the server setting mid-walk ends the walk at the next file.
    while (!walkLeft_.isEmpty() && !setting("E_ftp_server").trimmed().isEmpty()) {
        const QString name = walkLeft_.takeFirst();
        QString flight = name, base = name;
        if (isInFlight(name)) {
            base = name.chopped(kInFlightSuffix.size());
        } else {
            // A file still in flight under this name goes first; this one waits.
            flight = inFlightName(name);
            // The rename claims the file for this store. When the ".sending" name already exists,
            // that file was listed earlier in this walk and goes first, so this one waits for a
            // later tick.
            if (QFile::exists(dir + flight) || !QFile::rename(dir + name, dir + flight))
                continue;
        }
        // A listed in-flight file may have vanished since the listing was made.
        if (!QFile::exists(dir + flight))
            continue;
        const QString remoteFolder = setting("E_ftp_folder");
        FtpStore job;
        job.localFile = dir + flight;
        job.remotePath = remoteFolder + base;
        if (base.contains(QLatin1String("_TIMECODE"))) {
            QString stamped = base;
            const auto at = stamped.indexOf(QLatin1String("TIMECODE"), 0, Qt::CaseInsensitive);
            // The 8 characters of "TIMECODE" become the current time as yyMMdd_HHmmss. The
            // server's earlier "camera3_TIMECODE.jpg" is renamed to a name stamped with that time,
            // and then the new file is stored under the TIMECODE name.
            stamped.replace(at, 8, QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_HHmmss")));
            job.renameFrom = job.remotePath;
            job.renameTo = remoteFolder + stamped;
        }
        if (logOn())
            form_->Log(form_->LangText("log_ftp_upload") + job.remotePath + " ...", -1);
        // The walk never calls store while ftp_ is busy, because busy is cleared before storeDone
        // arrives, so the result can be ignored; the walk continues from queueStoreDone.
        ftp_->store(settings(), job);
        return;
    }
    // Reached when the list is used up or the server setting is empty; the next tick may start a
    // new walk.
    walkLeft_.clear();
    walking_ = false;
}

void FtpUpload::queueStoreDone(const FtpStore &job, const FtpOutcome &outcome)
{
    // A failed rename is logged, but its store may still succeed and delete the file.
    if (outcome.renameCode)
        logFailure(outcome.renameCode);
    if (outcome.ok) {
        QFile::remove(job.localFile);
    } else {
        logFailure(outcome);
        // Without a session the rest waits for the next tick.
        if (outcome.sessionDown)
            walkLeft_.clear();
    }
    nextFile();
}

// ---------------------------------------------------------------- the recording mirror

void FtpUpload::T_mirrorTimer()
{
    // Nothing mirrors unless advanced recording is chosen.
    if (setting("RB_rec_advanced") != QLatin1String("True"))
        return;
    QPlainTextEdit *copies = memo("M_copy");
    QPlainTextEdit *uploads = memo("M_ftp");

    if (setting("CB_rec_copy") == QLatin1String("True")) {
        if (!copying_)
            nextCopy();
    } else if (copies && !copying_) {
        copies->clear();
    }

    if (setting("CB_rec_ftp") != QLatin1String("True")) {
        if (uploads && !mirroring())
            uploads->clear();
        return;
    }
    if (!uploads || firstLine(uploads).isEmpty() || setting("E_ftp_server").trimmed().isEmpty())
        return;
    if (mirroring())
        return;
    // The lines there now; failed ones go back to the end and wait for the next tick.
    mirrorLeft_ = 0;
    for (const QString &line : memoLines(uploads)) {
        if (line.trimmed().isEmpty())
            break;
        ++mirrorLeft_;
    }
    nextMirrorStore();
}

void FtpUpload::nextMirrorStore()
{
    QPlainTextEdit *uploads = memo("M_ftp");
    const QString line = firstLine(uploads);
    if (mirrorLeft_ <= 0 || line.isEmpty() || setting("E_ftp_server").trimmed().isEmpty()) {
        mirrorLeft_ = 0;
        return;
    }
    // The count goes down even when mirror_ refuses the store because it is busy.
    --mirrorLeft_;
    FtpStore job;
    job.localFile = line;
    job.remotePath = setting("E_ftp_folder") + QFileInfo(line).fileName();
    if (logOn())
        form_->Log(form_->LangText("log_ftp_upload") + job.remotePath + " ...", -1);
    // mirrorFile_ is set only when a store started, so filesInUse reports only a file mirror_ is
    // actually reading.
    if (mirror_->store(settings(), job))
        mirrorFile_ = line;
}

void FtpUpload::mirrorStoreDone(const FtpStore &job, const FtpOutcome &outcome)
{
    mirrorFile_.clear();
    QPlainTextEdit *uploads = memo("M_ftp");
    // The line is removed first and appended again only on failure, so a failed upload moves to
    // the end of the list.
    if (uploads)
        removeLine(uploads, job.localFile);
    if (!outcome.ok) {
        logFailure(outcome);
        // The off-site copy is tried again later while the recording exists.
        if (uploads && QFileInfo::exists(job.localFile))
            appendLine(uploads, job.localFile);
        // Without a session the remaining lines wait for the next tick.
        if (outcome.sessionDown)
            mirrorLeft_ = 0;
    }
    nextMirrorStore();
}

void FtpUpload::nextCopy()
{
    QPlainTextEdit *copies = memo("M_copy");
    const QString line = firstLine(copies);
    QString folder = setting("E_rec_remote_folder");
    if (line.isEmpty() || folder.isEmpty() || setting("CB_rec_copy") != QLatin1String("True"))
        return;
    // A trailing "/" is added so the file name is joined as a path element.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QString target = folder + QFileInfo(line).fileName();
    copying_ = true;
    copyFile_ = line;
    // The flag is shared, so it outlives whichever of the copy thread and the finished handler
    // ends last.
    auto ok = std::make_shared<bool>(false);
    copyThread_ = QThread::create([line, target, ok] { *ok = qm::copyFileReplacing(line, target, nullptr, true); });
    // The context object makes the handler run on this object's thread, where the memos and
    // members may be touched.
    connect(copyThread_, &QThread::finished, this, [this, line, target, ok] {
        copyThread_->deleteLater();
        copying_ = false;
        copyFile_.clear();
        if (!*ok)
            form_->Log(form_->LangText("log_copy_fail") + ": " + target, 4);
        // A failed copy is not tried again: the recording stays on the local disk.
        if (QPlainTextEdit *m = memo("M_copy"))
            removeLine(m, line);
        // Copies run one after another down the list until it is empty or copying is switched off.
        nextCopy();
    });
    copyThread_->start();
}

// Names the recordings that the copy thread or mirror_ is reading right now.
QStringList FtpUpload::filesInUse() const
{
    QStringList files;
    if (copying_ && !copyFile_.isEmpty())
        files << copyFile_;
    if (mirror_->busy() && !mirrorFile_.isEmpty())
        files << mirrorFile_;
    return files;
}

// ---------------------------------------------------------------- switches and proxy

void FtpUpload::P_ftp0Click(QObject *sender)
{
    auto *panel = qobject_cast<TPanel *>(sender);
    if (!panel)
        return;
    // Characters 5 and 6 of the name are the channel: "P_ftp12" gives 12 and "P_ftp3" gives 3.
    const QString n = QString::number(panel->objectName().mid(5, 2).toInt());
    auto *control = form_->Find<platform::TVideoCapX>("V" + n);
    if (!control || !control->connected()) {
        // A channel without a connected camera is forced off, whatever its panel showed.
        panel->setColor(kGray);
        return;
    }
    if (isGray(panel->color())) {
        panel->setColor(kLime);
        // The timer is restarted when stopped, so switching a channel on always leads to
        // snapshots.
        if (auto *t = form_->Find<QTimer>("T_ftp"); t && !t->isActive())
            t->start();
        form_->Log(form_->LangText("log_ftp_start") + n, -1);
    } else {
        panel->setColor(kGray);
        form_->Log(form_->LangText("log_ftp_stop") + n, -1);
    }
}

void FtpUpload::SB_ftpClick()
{
    auto *button = form_->Find<TShapeButton>("SB_ftp");
    if (!button)
        return;
    // The tag flips between -1 and 1; 1 means the last click switched channels on.
    button->setTag(button->tag() < 0 ? 1 : -1);
    const bool on = button->tag() > 0;
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        auto *panel = form_->Find<TPanel>("P_ftp" + QString::number(n));
        // Only panels in the opposite state are clicked, so panels in other colours are left
        // alone; a click on a disconnected channel turns its panel grey instead.
        if (panel && (on ? isGray(panel->color()) : panel->color() == kLime))
            P_ftp0Click(panel);
    }
}

void FtpUpload::CB_net_proxyClick()
{
    auto *box = form_->Find<TCheckBox>("CB_net_proxy");
    if (!box)
        return;
    const bool on = box->isChecked();
    for (const char *name : {"E_net_proxy", "E_net_port"})
        if (auto *e = form_->Find<TEdit>(QString::fromLatin1(name))) {
            e->setEnabled(on);
            QPalette p = e->palette();
            // The base colour shows whether the proxy fields apply; disabled fields turn light
            // grey.
            p.setColor(QPalette::Base, on ? QColor(Qt::white) : QColor(0xC0, 0xC0, 0xC0));
            e->setPalette(p);
        }
    if (on)
        GetProxy();
}

void FtpUpload::GetProxy()
{
    // ftp_proxy is preferred, and all_proxy is used when it is empty or blank.
    QString value = qEnvironmentVariable("ftp_proxy");
    if (value.trimmed().isEmpty())
        value = qEnvironmentVariable("all_proxy");
    const auto proxy = parseProxy(value);
    if (!proxy)
        return;
    if (auto *e = form_->Find<TEdit>("E_net_proxy"))
        e->setText(proxy->host);
    // The host is always taken from a parsed value; the port only when the value named one.
    if (auto *e = form_->Find<TEdit>("E_net_port"); e && proxy->port)
        e->setText(*proxy->port);
}
