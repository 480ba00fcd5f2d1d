/*
 * Sends SMS alarms and test messages through a serial GSM modem with text-mode AT commands, finds
 * a modem on a chosen port or by scanning every listed port, and logs each line the modem sends.
 * All work runs through one queue of tasks (probe, scan, message); running_ lets only one run at a
 * time, and each ends in finishTask, which starts the next from the event loop. readyRead splits
 * incoming bytes into logged lines, capped per line and per time window, and keeps the answer's
 * tail in answer_ for the state machine, which steps through WaitFormat, WaitPrompt and WaitSent
 * for each number, or Probe and Scan for detection. limit_ bounds every wait. A port error closes
 * the port and marks it lost_, so later messages reopen it at most once per limits_.reopen and
 * only count what fails meanwhile; stopAtClose ends all of this for good.
 */
#include "GsmModem.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <fcntl.h>
#include <unistd.h>

#include "core/FormMain.h"

using platform::TCheckBox;
using platform::TComboBox;
using platform::TEdit;
using platform::TLabel;

namespace {

// The maker query sent by probes and scans; its echo in the answer marks where the modem's own
// reply begins (makerFrom, probeAnswer).
const QByteArray kProbe = QByteArrayLiteral("AT+CGMI\r");

// The answer's lines, trimmed, without empty ones; the last may be incomplete.
QList<QByteArray> answerLines(const QByteArray &answer)
{
    // Both CR and LF end a line, and empty lines are dropped, so CRLF pairs give no blank entries:
    // "AT+CGMI\r\r\nMaker\r\n\r\nOK\r\n" gives "AT+CGMI", "Maker", "OK".
    QList<QByteArray> out;
    QByteArray line;
    for (char c : answer) {
        if (c == '\r' || c == '\n') {
            if (!line.trimmed().isEmpty())
                out << line.trimmed();
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.trimmed().isEmpty())
        out << line.trimmed();
    return out;
}

bool isError(const QByteArray &line)
{
    // A bare "ERROR" must match the whole line; the +CMS and +CME forms carry a code after them,
    // so they are matched by prefix.
    return line == "ERROR" || line.startsWith("+CMS ERROR") || line.startsWith("+CME ERROR");
}

// Where a port lives: a name of the system's list lies in /dev.
QString location(const QString &port)
{
    // "ttyUSB0" becomes "/dev/ttyUSB0", while an absolute path such as "/dev/pts/3" is kept as it
    // is.
    return port.startsWith(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
}

// A terminal device: what a path must name to stand in for a serial port.
bool isTerminal(const QString &path)
{
    // The device is opened without becoming the controlling terminal and without blocking on it,
    // and it is closed again at once: only the isatty answer is kept.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    return tty;
}

} // namespace

GsmModem::GsmModem(TFormMain *form, QSerialPort *port) : QObject(form), form_(form), port_(port)
{
    setObjectName(QStringLiteral("GsmModem"));
    // clock_ is the time base for the log windows (windowStart_) and for spacing reopen attempts
    // (lastReopen_).
    clock_.start();
    limit_.setSingleShot(true);
    partial_.setSingleShot(true);
    // An unended line is logged after 300 ms without new bytes; takeLines restarts this timer on
    // each chunk that leaves something pending.
    partial_.setInterval(300);
    logWindow_.setSingleShot(true);
    connect(&limit_, &QTimer::timeout, this, &GsmModem::timedOut);
    connect(&partial_, &QTimer::timeout, this, &GsmModem::flushPartial);
    // Each window end rolls the window and, while a flood lasts, arms the next one, so the flood's
    // end is noticed even when the modem has gone silent.
    connect(&logWindow_, &QTimer::timeout, this, [this] {
        rollLogWindow();
        if (flood_)
            armLogWindow();
    });
    connect(port_, &QSerialPort::readyRead, this, &GsmModem::readyRead);
    connect(port_, &QSerialPort::errorOccurred, this, &GsmModem::portError);

    // Each control is wired only when the form has it.
    if (auto *box = form_->Find<TComboBox>("CBox_comport"))
        connect(box, &QComboBox::activated, this, &GsmModem::CBox_comportChange);
    if (auto *b = form_->Find<QAbstractButton>("SB_sms"))
        connect(b, &QAbstractButton::clicked, this, &GsmModem::SB_smsClick);
    if (auto *box = form_->Find<TCheckBox>("CB_motion_sms"))
        connect(box, &QCheckBox::clicked, this, [this, box] { CB_motion_smsClick(box); });
}

QString GsmModem::setting(const char *key) const { return form_->System->value(QString::fromLatin1(key)); }

// Until a port has been opened or named, the stored setting names the port in log rows.
QString GsmModem::portLabel() const { return portName_.isEmpty() ? setting("E_motion_comport") : portName_; }

void GsmModem::log(const QString &text, int grade) { form_->Log(text, grade); }

QString GsmModem::failText(const QString &reason) const
{
    const QString port = portLabel();
    // With no port at all, the no-port text replaces any reason.
    if (port.isEmpty())
        return form_->LangText("log_sms_fail") + form_->LangText("log_sms_noport");
    return form_->LangText("log_sms_fail") + port + (reason.isEmpty() ? QString() : ": " + reason);
}

// ---------------------------------------------------------------- the modem's rows in the log

void GsmModem::logModemLine(const QString &text)
{
    // The window is rolled first, so this line counts toward the window it falls in.
    rollLogWindow();
    ++windowLines_;
    // Up to MAX_LOG_LINES lines per window are logged; the next one starts a flood, which writes
    // one notice row, after which lines are only counted in floodLeftOut_.
    if (!flood_ && windowLines_ <= MAX_LOG_LINES) {
        log(QStringLiteral("MOBILEPHONE :") + text, 0);
        return;
    }
    if (!flood_) {
        flood_ = true;
        log(form_->LangText("log_modem_flood") + " (" + form_->LangText("log_sms_overflow_limit") +
                QString::number(MAX_LOG_LINES) + " / " + QString::number(limits_.logWindow / 1000.0) + " s)",
            3);
    }
    ++floodLeftOut_;
    if (!logWindow_.isActive())
        armLogWindow();
}

void GsmModem::armLogWindow()
{
    // The delay left in the current window, at least 1 ms: with windowStart_ 1000, a 5000 ms
    // window and elapsed 3500, the timer fires in 2500 ms.
    logWindow_.start(int(std::max<qint64>(1, windowStart_ + limits_.logWindow - clock_.elapsed())));
}

void GsmModem::rollLogWindow()
{
    const qint64 now = clock_.elapsed();
    // A negative windowStart_ means no window has started yet.
    if (windowStart_ >= 0 && now - windowStart_ < limits_.logWindow)
        return;
    // The window has ended. A flood ends with a window of few lines (or an empty one
    // after it).
    const bool quiet = windowStart_ < 0 || windowLines_ <= MAX_LOG_LINES || now - windowStart_ >= 2 * qint64(limits_.logWindow);
    if (quiet)
        endFlood();
    windowStart_ = now;
    windowLines_ = 0;
}

void GsmModem::endFlood()
{
    // Does nothing without a flood, so callers can call it at any time.
    if (!flood_)
        return;
    flood_ = false;
    logWindow_.stop();
    log(form_->LangText("log_modem_flood_end") + QString::number(floodLeftOut_), 3);
    floodLeftOut_ = 0;
}

void GsmModem::setStatus(const char *key, const QString &more)
{
    // Clearing hintShown_ lets the next hint save this new status as the one to restore.
    hintShown_ = false;
    if (auto *l = form_->Find<QLabel>("L_mobile"))
        l->setText(form_->LangText(QString::fromLatin1(key)) + more);
}

void GsmModem::showHint(const char *key)
{
    auto *l = form_->Find<QLabel>("L_mobile");
    if (!l)
        return;
    // Only the first of several hints in a row saves the label, so a second hint never saves the
    // first hint's text as the status.
    if (!hintShown_)
        statusBeforeHint_ = l->text();
    l->setText(form_->LangText(QString::fromLatin1(key)));
    hintShown_ = true;
}

// ---------------------------------------------------------------- ports

QStringList GsmModem::portList(const QString &stored)
{
    QStringList ports;
    if (qEnvironmentVariableIsSet("QUILLMOOR_SERIAL_PORTS")) {
        // The variable gives a colon-separated list that replaces the system's list; empty entries
        // are skipped.
        ports = qEnvironmentVariable("QUILLMOOR_SERIAL_PORTS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    } else {
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
            ports << info.portName();
    }
    // A stored absolute path missing from the list, such as a pseudo-terminal, is added only if it
    // opens as a terminal.
    if (stored.startsWith(QLatin1Char('/')) && !ports.contains(stored) && isTerminal(stored))
        ports << stored;
    return ports;
}

void GsmModem::fillPortList()
{
    auto *box = form_->Find<TComboBox>("CBox_comport");
    if (!box)
        return;
    // Clearing and refilling the box emits none of its signals.
    const QSignalBlocker block(box);
    box->clear();
    box->addItems(portList(setting("E_motion_comport")));
}

void GsmModem::openAtStart()
{
    const QString port = setting("E_motion_comport");
    auto *box = form_->Find<TComboBox>("CBox_comport");
    // The stored port counts as listed only on an exact, case-sensitive match in the box.
    const bool listed = box && !port.isEmpty() && box->findText(port, Qt::MatchFixedString | Qt::MatchCaseSensitive) >= 0;
    // The port is opened at start only when the motion or sensor SMS switch is on.
    const bool smsOn = setting("CB_motion_sms") == QLatin1String("True") || setting("CB_sensor_sms") == QLatin1String("True");
    if (smsOn && listed) {
        QString reason;
        if (!openPort(port, &reason)) {
            log(form_->LangText("log_port_fail") + port + ": " + reason, 4);
            // Held by another program, say: the next message tries again.
            lost_ = true;
            // Stamping the failed attempt makes ensureOpen wait limits_.reopen before the next try
            // and report reopenReason_ until then.
            lastReopen_ = clock_.elapsed();
            reopenReason_ = reason;
        }
    } else if (smsOn && !port.isEmpty()) {
        // A USB modem not plugged in yet: the first message looks for it again.
        portName_ = port;
        // portName_ keeps the name so that ensureOpen has a port to reopen.
        lost_ = true;
    }
    // A port never chosen is not missing.
    if (!listed && !port.isEmpty())
        log(port + form_->LangText("log_sms_porterr"), 3);
}

bool GsmModem::openPort(const QString &name, QString *reason)
{
    // Closing first drops the buffers and timers of whatever port was open before.
    closePort();
    // back marks a reopen of the lost port, which is logged as the modem returning once the open
    // succeeds.
    const bool back = lost_ && name == portName_;
    portName_ = name;
    port_->setPortName(name);
    port_->setBaudRate(QSerialPort::Baud9600);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!port_->open(QIODevice::ReadWrite)) {
        if (reason)
            *reason = port_->errorString();
        port_->clearError();
        return false;
    }
    // A pseudo-terminal has no modem lines: failing to drop them is no port failure.
    port_->setDataTerminalReady(false);
    port_->setRequestToSend(false);
    // clearError also discards a failure to drop DTR or RTS, so it does not linger into later
    // error reports.
    port_->clearError();
    lostLogged_ = false;
    lost_ = false;
    if (back)
        log(form_->LangText("log_modem_back") + name, 0);
    // Once the port is open again, the messages counted during the absence are logged in one row.
    tellUnsentWhileAway();
    return true;
}

void GsmModem::failWhileAway(const QString &reason, int messages)
{
    // The first message that finds the port away says why, unless the loss has said it
    // already; the others of the same absence are counted, so an alarm every second does
    // not write a row each.
    if (lost_ && (unsentSaid_ || lostLogged_)) {
        // Later failures of the same absence only add to the count that tellUnsentWhileAway logs.
        unsentWhileLost_ += messages;
        return;
    }
    log(failText(reason), 4);
    if (lost_)
        unsentSaid_ = true;
}

void GsmModem::tellUnsentWhileAway()
{
    if (unsentWhileLost_ > 0)
        log(form_->LangText("log_sms_unsent_away") + QString::number(unsentWhileLost_), 4);
    unsentWhileLost_ = 0;
    unsentSaid_ = false;
}

void GsmModem::closePort()
{
    if (port_->isOpen())
        port_->close();
    lineBuffer_.clear();
    // -1 means no over-long line is being cut; otherwise it counts the bytes left out so far.
    lineLeftOut_ = -1;
    partial_.stop();
    answer_.clear();
}

bool GsmModem::ensureOpen(QString *reason)
{
    if (port_->isOpen())
        return true;
    // A port that is closed without being lost (never opened, or closed on purpose) is not
    // reopened here; with no port named the reason stays empty, and failText then reports that no
    // port is set.
    if (!lost_ || portName_.isEmpty()) {
        *reason = portName_.isEmpty() ? QString() : form_->LangText("log_sms_port_closed");
        return false;
    }
    const qint64 now = clock_.elapsed();
    // With a 10000 ms reopen limit and the last try at 20000, a call at 25000 reuses the last
    // reason without trying, and a call at 30000 tries to open again.
    if (lastReopen_ >= 0 && now - lastReopen_ < limits_.reopen) {
        *reason = reopenReason_;
        return false;
    }
    lastReopen_ = now;
    if (openPort(portName_, reason))
        return true;
    reopenReason_ = *reason;
    return false;
}

// Counts as written only if the port is open and takes every byte in one call.
bool GsmModem::write(const QByteArray &bytes) { return port_->isOpen() && port_->write(bytes) == bytes.size(); }

void GsmModem::portError(QSerialPort::SerialPortError error)
{
    // The device went away (a USB modem pulled out; the terminal hung up): reads fail for
    // good. The port is closed, and that is logged once; the next message opens it again.
    if ((error != QSerialPort::ResourceError && error != QSerialPort::ReadError && error != QSerialPort::WriteError) ||
        !port_->isOpen())
        return;
    // A read that meets the end of input leaves an older call's error text behind: the
    // reason is told from what is known instead.
    QString reason;
    // location() is needed because portName_ may be a bare name from the system list.
    if (!QFileInfo::exists(location(portName_)))
        reason = form_->LangText("log_modem_removed");
    else if (error == QSerialPort::ReadError)
        reason = form_->LangText("log_modem_hangup");
    else
        reason = port_->errorString();
    if (!lostLogged_)
        log(form_->LangText("log_modem_lost") + portName_ + ": " + reason, 4);
    lostLogged_ = true;
    closePort();
    port_->clearError();
    // A port that fails during a probe or scan is not marked lost, so later messages do not try to
    // reopen it.
    if (state_ != State::Probe && state_ != State::Scan) {
        lost_ = true;
        lastReopen_ = -1;
    }
    // Deferred, so the task's handlers run after closePort and outside the error signal: a waiting
    // number fails with portLost set, and a probe or scan is judged as final.
    QTimer::singleShot(0, this, [this, reason] {
        if (state_ == State::WaitFormat || state_ == State::WaitPrompt || state_ == State::WaitSent)
            numberDone(false, reason, true);
        else if (state_ == State::Probe || state_ == State::Scan)
            probeAnswer(true);
    });
}

// ---------------------------------------------------------------- what the modem sends

void GsmModem::readyRead()
{
    const QByteArray data = port_->readAll();
    if (data.isEmpty())
        return;
    takeLines(data);

    // While idle, the lines are logged but nothing is waited for, so no answer is kept.
    if (state_ == State::Idle) {
        answer_.clear();
        return;
    }
    // Only the answer's end is judged: what came before was judged as it came.
    if (data.size() >= MAX_ANSWER) {
        // A chunk of MAX_ANSWER bytes or more replaces the buffer with its last MAX_ANSWER bytes;
        // a smaller chunk is appended and the oldest bytes are trimmed to that size.
        answer_ = data.right(MAX_ANSWER);
    } else {
        answer_ += data;
        if (answer_.size() > MAX_ANSWER)
            answer_.remove(0, answer_.size() - MAX_ANSWER);
    }
    switch (state_) {
    case State::WaitFormat:
    case State::WaitPrompt:
    case State::WaitSent: answer(); break;
    case State::Probe:
    case State::Scan: probeAnswer(false); break;
    case State::Idle: answer_.clear(); break;
    }
}

void GsmModem::takeLines(const QByteArray &data)
{
    qsizetype pos = 0;
    // Each pass takes the piece up to the next CR or LF; a piece with no end at the chunk's end
    // stays buffered for the next chunk.
    while (pos < data.size()) {
        qsizetype end = pos;
        while (end < data.size() && data[end] != '\r' && data[end] != '\n')
            ++end;
        const QByteArrayView piece(data.constData() + pos, end - pos);
        // Once a line is past MAX_LINE, the rest of it is only counted.
        if (lineLeftOut_ >= 0) {
            lineLeftOut_ += piece.size();
        } else if (const qsizetype room = MAX_LINE - lineBuffer_.size(); piece.size() <= room) {
            lineBuffer_ += piece;
        } else {
            // A line without end: its start is logged now, the rest only counted.
            lineBuffer_ += piece.first(room);
            logModemLine(QString::fromLatin1(lineBuffer_.trimmed()) + form_->LangText("log_modem_line_cut"));
            lineBuffer_.clear();
            lineLeftOut_ = piece.size() - room;
        }
        if (end == data.size())
            break;
        // CRLF ends a line and then yields an empty piece, which endLine does not log.
        endLine();
        pos = end + 1;
    }
    // Something still pending restarts partial_, so flushPartial runs 300 ms after the last chunk;
    // a whitespace-only remainder is simply dropped.
    if (lineLeftOut_ >= 0 || !lineBuffer_.trimmed().isEmpty())
        partial_.start();
    else
        lineBuffer_.clear();
}

void GsmModem::endLine()
{
    if (lineLeftOut_ >= 0) {
        // flushPartial may already have logged the count and reset it to 0, in which case nothing
        // more is said.
        if (lineLeftOut_ > 0)
            logModemLine(form_->LangText("log_modem_line_rest") + QString::number(lineLeftOut_));
        lineLeftOut_ = -1;
        lineBuffer_.clear();
        return;
    }
    const QByteArray line = lineBuffer_.trimmed();
    lineBuffer_.clear();
    if (!line.isEmpty())
        logModemLine(QString::fromLatin1(line));
}

// A line the modem has not ended (the "> " prompt) is logged once it pauses. Of a cut
// line the count so far is logged, and the rest is still left out up to its end.
void GsmModem::flushPartial()
{
    if (lineLeftOut_ > 0) {
        logModemLine(form_->LangText("log_modem_line_rest") + QString::number(lineLeftOut_));
        // Resetting to 0 rather than -1 keeps the line in cut mode, so its further bytes are
        // counted up to its end.
        lineLeftOut_ = 0;
    } else if (lineLeftOut_ < 0) {
        endLine();
    }
}

// ---------------------------------------------------------------- the line of tasks

void GsmModem::enqueue(Task task, bool first)
{
    // Nothing is queued after stopAtClose.
    if (stopped_)
        return;
    const bool message = task.kind == Task::Message;
    // Probes and scans go in front, so detection runs before any waiting messages.
    if (first)
        tasks_.push_front(std::move(task));
    else
        tasks_.push_back(std::move(task));
    // A full line drops its oldest messages; the one just queued always stays.
    while (message && waitingMessages() > MAX_WAITING) {
        const auto oldest = std::find_if(tasks_.begin(), tasks_.end(), [](const Task &t) { return t.kind == Task::Message; });
        // The loop stops when the oldest message is also the last task, which is the one just
        // queued at the back.
        if (oldest == tasks_.end() || std::next(oldest) == tasks_.end())
            break;
        // Said when the drops start; the count follows when the line has caught up.
        if (overflowDropped_ == 0)
            log(form_->LangText("log_sms_overflow_start") + " (" + form_->LangText("log_sms_overflow_limit") +
                    QString::number(MAX_WAITING) + ")",
                4);
        overflowDropped_ += int(oldest->numbers.size());
        tasks_.erase(oldest);
    }
    if (!running_)
        runNext();
}

int GsmModem::waitingMessages() const
{
    int count = 0;
    for (const Task &t : tasks_)
        if (t.kind == Task::Message)
            count += int(t.numbers.size());
    return count;
}

void GsmModem::logOverflow()
{
    if (overflowDropped_ == 0)
        return;
    log(form_->LangText("log_sms_overflow") + QString::number(overflowDropped_) + " (" +
            form_->LangText("log_sms_overflow_limit") + QString::number(MAX_WAITING) + ")",
        4);
    overflowDropped_ = 0;
}

void GsmModem::stopAtClose()
{
    if (stopped_)
        return;
    stopped_ = true;
    int unsent = waitingMessages();
    // The running message adds the numbers it has not tried yet, from numberIndex_ onward.
    if (running_ && current_.kind == Task::Message)
        unsent += std::max(0, int(current_.numbers.size()) - numberIndex_);
    tasks_.clear();
    limit_.stop();
    partial_.stop();
    state_ = State::Idle;
    running_ = false;
    scanPorts_.clear();
    scanIndex_ = -1;
    // Nothing the modem still says is logged after the close.
    closePort();
    logWindow_.stop();
    endFlood();
    logOverflow();
    tellUnsentWhileAway();
    if (unsent > 0)
        log(form_->LangText("log_sms_close_dropped") + QString::number(unsent), 4);
}

void GsmModem::runNext()
{
    // A task that ends at once clears running_ and the loop goes on to the next; a task that
    // starts port I/O leaves running_ set and the loop returns.
    while (!running_ && !stopped_ && !tasks_.empty()) {
        current_ = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        // The line has caught up: the messages dropped while it was full are told now.
        if (std::none_of(tasks_.begin(), tasks_.end(), [](const Task &t) { return t.kind == Task::Message; }))
            logOverflow();
        switch (current_.kind) {
        case Task::Probe: startProbe(current_.text); break;
        case Task::Scan:
            // The port list is refreshed first, and the scan tries its entries from the last to
            // the first.
            fillPortList();
            if (auto *box = form_->Find<TComboBox>("CBox_comport"))
                for (int i = 0; i < box->count(); ++i)
                    scanPorts_ << box->itemText(i);
            scanIndex_ = int(scanPorts_.size()) - 1;
            scanNext();
            break;
        case Task::Message: {
            if (!port_->isOpen() && current_.test) {
                // The test button opens the port when it is closed.
                const QString name = portLabel();
                QString reason;
                if (name.isEmpty()) {
                    showHint("msg_sms_no_port");
                    running_ = false;
                    // continue goes on to the next task, since this one has ended.
                    continue;
                }
                if (!openPort(name, &reason)) {
                    log(failText(reason), 5);
                    setStatus("msg_sms_port_fail", name + ": " + reason);
                    running_ = false;
                    continue;
                }
            }
            QString reason;
            if (!ensureOpen(&reason)) {
                // A message that waited while the port went away: counted with the others.
                failWhileAway(reason, int(current_.numbers.size()));
                running_ = false;
                continue;
            }
            // A message that got its port starts with its first number.
            numberIndex_ = 0;
            nextNumber();
            break;
        }
        }
    }
}

void GsmModem::finishTask()
{
    limit_.stop();
    state_ = State::Idle;
    running_ = false;
    // Scan state is cleared for every task kind, so a finished scan leaves nothing behind for the
    // next task.
    scanPorts_.clear();
    scanIndex_ = -1;
    // Not nested inside the handler that ended the task.
    QTimer::singleShot(0, this, &GsmModem::runNext);
}

// ---------------------------------------------------------------- messages

QList<GsmModem::Number> GsmModem::numbers(const QString &list)
{
    // "+1 (555) 010-99; ;12a" gives "+155501099" as a valid number (spaces, brackets, dashes and
    // dots are removed), skips the empty part, and keeps "12a" as invalid.
    QList<Number> out;
    for (const QString &part : list.split(QLatin1Char(';'))) {
        const QString given = part.trimmed();
        if (given.isEmpty())
            continue;
        Number n;
        n.given = given;
        for (QChar c : given)
            if (!c.isSpace() && c != QLatin1Char('-') && c != QLatin1Char('(') && c != QLatin1Char(')') &&
                c != QLatin1Char('.'))
                n.dialled += c;
        n.valid = !n.dialled.isEmpty();
        for (int i = 0; i < n.dialled.size() && n.valid; ++i) {
            const QChar c = n.dialled[i];
            n.valid = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
                      c == QLatin1Char('*') || c == QLatin1Char('#');
        }
        out << n;
    }
    return out;
}

QByteArray GsmModem::messageBytes(const QString &text)
{
    QByteArray out;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Control characters, Ctrl-Z and Escape among them, are dropped so the text cannot end the
        // message early; any non-ASCII character becomes '?', so "Tür" is sent as "T?r".
        if (u < 0x20 || u == 0x7F)
            continue;
        out += u < 0x80 ? char(u) : '?';
    }
    return out;
}

void GsmModem::SendSMS(const QString &text)
{
    // After the close nothing is sent, nor is the closed port a failure.
    if (stopped_)
        return;
    // A probe or scan that is running or queued may still open the port, so the message is queued
    // rather than failed now.
    const bool portComing = (running_ && current_.kind != Task::Message) ||
                            std::any_of(tasks_.begin(), tasks_.end(), [](const Task &t) { return t.kind != Task::Message; });
    QString reason;
    if (!portComing && !ensureOpen(&reason)) {
        const QList<Number> list = numbers(setting("E_mobile_no"));
        // At least 1, so even a list with no valid number counts as one unsent message.
        failWhileAway(reason, std::max<int>(1, int(std::count_if(list.begin(), list.end(), [](const Number &n) { return n.valid; }))));
        return;
    }
    queueMessage(text, setting("E_mobile_no"), false);
}

void GsmModem::SB_smsClick()
{
    // What is missing is said on the page, beside the button.
    const auto *edit = form_->Find<TEdit>("E_mobile_no");
    // The test uses the number text on the page, not the stored setting.
    const QString list = edit ? edit->text().trimmed() : QString();
    const QList<Number> given = numbers(list);
    if (std::none_of(given.begin(), given.end(), [](const Number &n) { return n.valid; })) {
        showHint("msg_sms_no_number");
        return;
    }
    // A closed port is accepted as long as a port is named, because the test message opens it in
    // runNext.
    if (!port_->isOpen() && portLabel().isEmpty()) {
        showHint("msg_sms_no_port");
        return;
    }
    // Nothing is missing any more: the modem's state shows again.
    if (hintShown_) {
        if (auto *l = form_->Find<QLabel>("L_mobile"))
            l->setText(statusBeforeHint_);
        hintShown_ = false;
    }
    queueMessage(form_->LangText("msg_sms_test"), list, true);
}

void GsmModem::queueMessage(const QString &text, const QString &list, bool test)
{
    if (stopped_)
        return;
    Task t;
    t.kind = Task::Message;
    t.test = test;
    t.text = text;
    // Invalid numbers are logged one by one and left out; a message with no valid number is not
    // queued at all.
    for (const Number &n : numbers(list)) {
        if (n.valid)
            t.numbers << n;
        else
            log(form_->LangText("log_sms_fail") + portLabel() + ": " + form_->LangText("log_sms_badnumber") + n.given, 5);
    }
    if (!t.numbers.isEmpty())
        enqueue(std::move(t));
}

void GsmModem::nextNumber()
{
    if (numberIndex_ >= current_.numbers.size()) {
        finishTask();
        return;
    }
    QString reason;
    if (!ensureOpen(&reason)) {
        // The port went away during the message: the numbers left are not sent.
        failWhileAway(reason, int(current_.numbers.size()) - numberIndex_);
        finishTask();
        return;
    }
    state_ = State::WaitFormat;
    answer_.clear();
    // Each number runs three steps: text mode with AT+CMGF=1, then AT+CMGS with the number, then
    // the text ended by Ctrl-Z.
    if (!write(QByteArrayLiteral("AT+CMGF=1\r"))) {
        numberDone(false, port_->errorString());
        return;
    }
    limit_.start(limits_.command);
}

void GsmModem::answer()
{
    const QList<QByteArray> lines = answerLines(answer_);
    // An error line fails the current number in any of the three wait states.
    for (const QByteArray &line : lines)
        if (isError(line)) {
            numberDone(false, QString::fromLatin1(line));
            return;
        }
    const Number &number = current_.numbers[numberIndex_];
    switch (state_) {
    case State::WaitFormat:
        // The OK must form a whole line on its own.
        if (lines.contains("OK")) {
            state_ = State::WaitPrompt;
            answer_.clear();
            if (!write("AT+CMGS=\"" + number.dialled.toLatin1() + "\"\r")) {
                numberDone(false, port_->errorString());
                return;
            }
            limit_.start(limits_.prompt);
        }
        break;
    case State::WaitPrompt:
        // The modem's "> " prompt becomes ">" once trimmed by answerLines.
        if (lines.contains(">")) {
            state_ = State::WaitSent;
            answer_.clear();
            if (!write(messageBytes(current_.text) + '\x1A' + '\r')) {
                numberDone(false, port_->errorString());
                return;
            }
            limit_.start(limits_.send);
        }
        break;
    case State::WaitSent: {
        const auto sent = std::find_if(lines.begin(), lines.end(), [](const QByteArray &l) { return l.startsWith("+CMGS:"); });
        // Success needs a "+CMGS:" line followed later by an OK line.
        if (sent != lines.end() && std::find(sent, lines.end(), QByteArray("OK")) != lines.end())
            numberDone(true, QString());
        break;
    }
    default: break;
    }
}

void GsmModem::timedOut()
{
    switch (state_) {
    case State::WaitFormat:
    case State::WaitSent:
        numberDone(false, form_->LangText("log_sms_noanswer"));
        break;
    case State::WaitPrompt:
        // The modem may still be waiting for a text: Escape leaves that state, so the
        // next command is not taken as the message.
        write(QByteArrayLiteral("\x1B"));
        numberDone(false, form_->LangText("log_sms_noanswer"));
        break;
    case State::Probe:
    case State::Scan: probeAnswer(true); break;
    case State::Idle: break;
    }
}

void GsmModem::numberDone(bool ok, const QString &why, bool portLost)
{
    limit_.stop();
    // value() gives an empty Number if the index is past the end.
    const Number number = current_.numbers.value(numberIndex_);
    if (ok)
        log(form_->LangText("log_sms_sent") + number.dialled, 0);
    else if (portLost && lost_ && lostLogged_)
        ++unsentWhileLost_; // the loss has said why: counted with the others of the absence
    else
        log(form_->LangText("log_sms_fail") + portLabel() + " (" + number.dialled + "): " + why, 5);
    // After a test message a plain AT is sent; its reply arrives while idle, so it is logged but
    // not judged.
    if (current_.test)
        write(QByteArrayLiteral("AT\r"));
    answer_.clear();
    ++numberIndex_;
    state_ = State::Idle;
    // The next number goes when this handler has returned.
    QTimer::singleShot(0, this, [this] {
        if (running_ && current_.kind == Task::Message && state_ == State::Idle)
            nextNumber();
    });
}

// ---------------------------------------------------------------- probe and scan

std::optional<QString> GsmModem::makerFrom(const QByteArray &answer)
{
    const qsizetype echo = answer.indexOf(kProbe);
    // The echo must be present, so a modem with echo off is never detected; any error text rules
    // the answer out.
    if (echo < 0 || answer.contains("ERROR") || answer.contains("error"))
        return std::nullopt;
    const QList<QByteArray> lines = answerLines(answer.mid(echo + kProbe.size()));
    // "AT+CGMI\r\r\nMaker\r\nOK" gives "Maker"; with nothing after the echo, an empty text is
    // returned and still counts as a found modem.
    return lines.isEmpty() ? QString() : QString::fromLatin1(lines.first());
}

void GsmModem::CBox_comportChange()
{
    auto *box = form_->Find<TComboBox>("CBox_comport");
    if (!box)
        return;
    const QString port = box->currentText();
    // The chosen port is stored at once, before the probe has judged it.
    storePort(port);
    setStatus("msg_gsm_detecting");
    Task t;
    t.kind = Task::Probe;
    t.text = port;
    enqueue(std::move(t), true);
}

void GsmModem::DetectMobile()
{
    Task t;
    t.kind = Task::Scan;
    enqueue(std::move(t), true);
}

void GsmModem::CB_motion_smsClick(QObject *sender)
{
    auto *box = qobject_cast<TCheckBox *>(sender);
    // Only ticking the box acts: a stored port that differs from the shown one starts a scan, and
    // a matching one that is not the port in use is probed.
    if (!box || !box->isChecked())
        return;
    const auto *stored = form_->Find<TEdit>("E_motion_comport");
    const auto *shown = form_->Find<TComboBox>("CBox_comport");
    const QString shownPort = shown ? shown->currentText() : QString();
    if (!stored || stored->text() != shownPort)
        DetectMobile();
    else if (portName_ != shownPort)
        CBox_comportChange();
}

void GsmModem::storePort(const QString &port)
{
    if (auto *e = form_->Find<TEdit>("E_motion_comport"))
        e->setText(port);
    form_->System->setValue(QStringLiteral("E_motion_comport"), port);
}

void GsmModem::startProbe(const QString &port)
{
    // A port picked anew: whatever was lost before is no longer wanted.
    lost_ = false;
    QString reason;
    if (!openPort(port, &reason)) {
        setStatus("msg_gsm_none");
        log(form_->LangText("log_port_fail") + port + ": " + reason, 4);
        finishTask();
        return;
    }
    state_ = State::Probe;
    answer_.clear();
    if (!write(kProbe)) {
        setStatus("msg_gsm_none");
        closePort();
        finishTask();
        return;
    }
    limit_.start(limits_.probe);
}

void GsmModem::scanNext()
{
    auto *box = form_->Find<TComboBox>("CBox_comport");
    while (scanIndex_ >= 0) {
        const QString port = scanPorts_[scanIndex_];
        if (box) {
            const QSignalBlocker block(box);
            box->setCurrentIndex(scanIndex_);
        }
        // Each scanned port is a fresh choice, so reopen bookkeeping from an earlier loss does not
        // apply.
        lost_ = false;
        QString reason;
        // Ports that fail to open are skipped without a log row.
        if (!openPort(port, &reason)) {
            --scanIndex_;
            continue;
        }
        setStatus("msg_gsm_none");
        state_ = State::Scan;
        answer_.clear();
        if (!write(kProbe)) {
            closePort();
            --scanIndex_;
            continue;
        }
        limit_.start(limits_.probe);
        return;
    }
    // No modem answered.
    if (box) {
        const QSignalBlocker block(box);
        // When no port answered, the box falls back to its first entry and the stored setting is
        // left as it was.
        box->setCurrentIndex(box->count() > 0 ? 0 : -1);
    }
    setStatus("msg_gsm_none");
    finishTask();
}

void GsmModem::probeAnswer(bool final)
{
    if (!final) {
        // Judged early once the modem has ended its answer after the echo.
        const qsizetype echo = answer_.indexOf(kProbe);
        const QList<QByteArray> lines = answerLines(echo >= 0 ? answer_.mid(echo + kProbe.size()) : answer_);
        const bool ended = std::any_of(lines.begin(), lines.end(), [](const QByteArray &l) { return l == "OK" || isError(l); });
        if (!ended)
            return;
    }
    limit_.stop();
    const auto maker = makerFrom(answer_);
    const bool scanning = state_ == State::Scan;
    if (maker) {
        setStatus("msg_gsm_detected", *maker);
        // A scan that finds a modem also logs the detected status and stores the port it found.
        if (scanning) {
            if (auto *l = form_->Find<QLabel>("L_mobile"))
                log(l->text(), -1);
            storePort(scanPorts_.value(scanIndex_));
        }
        finishTask();
        return;
    }
    setStatus("msg_gsm_none");
    closePort();
    if (scanning) {
        --scanIndex_;
        // The next port is tried from the event loop, after this handler has returned.
        QTimer::singleShot(0, this, &GsmModem::scanNext);
        return;
    }
    finishTask();
}
