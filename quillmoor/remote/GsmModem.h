#pragma once
// SMS through a GSM modem on a serial port (ComPort1), in the modem's text mode.
//
// Everything the modem sends is logged a line at a time. Messages are queued and sent one
// number at a time as a dialogue driven by the modem's answers and by time limits, so
// nothing waits on the GUI thread and two alarms never interleave their commands. The
// port probe (a port picked in CBox_comport) and the scan of all ports (DetectMobile)
// take their turn in the same line.
//
// What the modem sends is held in bounded buffers: a line longer than MAX_LINE is logged
// cut, with a second row counting what was left out, and the answer a dialogue judges
// keeps only its last MAX_ANSWER bytes. The rows logged for the modem are bounded too:
// more than MAX_LOG_LINES in one log window (Limits::logWindow) start a flood, told in one
// row at once; until a whole window passes with fewer lines, the modem's lines are only
// counted, and that count is one row when the flood ends (or at the close).
//
// The messages waiting are bounded (MAX_WAITING): a modem slower than the alarms would
// otherwise gather them without end. When the line is full the oldest waiting message
// goes first; the first drop of a run is logged at once, and the count of the run in one
// line when the line has caught up (nothing waits any more) or at the close. The close
// ends the line and logs how many messages it leaves unsent.
//
// A port that goes away (a USB modem pulled out) is closed and logged once with its
// reason. The port stays wanted: the next message opens it again, at most once every
// Limits::reopen ms, and the first success is logged once. The messages not sent
// meanwhile (the one under way and those waiting or asked for) are counted, told in one
// row when the port works again or at the close. The same goes for a port that SMS
// alarms want but that could not be opened at start, where the first message that
// fails says why.
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <optional>

class TFormMain;

class GsmModem : public QObject {
    Q_OBJECT
public:
    GsmModem(TFormMain *form, QSerialPort *port);

    // The serial ports as the system lists them (or the list in QUILLMOOR_SERIAL_PORTS,
    // separated by ":"), plus `stored` when it is an absolute path naming a terminal.
    static QStringList portList(const QString &stored);
    // Fills CBox_comport with portList; the constructor's step and the scan use it.
    void fillPortList();
    // At start: opens the stored port when an SMS option is on and the port is listed.
    void openAtStart();

    // Sends text to every number of E_mobile_no (stored value).
    void SendSMS(const QString &text);
    // At most this many messages (one text to one number) wait for the modem. At the
    // usual 3 to 5 s a message (4 s for the modem that filled it with one channel's
    // alarms) that is one to two minutes of sending: a message still waiting behind them
    // would arrive late and only repeat what the newest ones say, and a flood of texts
    // hides the alarm on the phone and costs the owner money.
    static constexpr int MAX_WAITING = 20;
    // What the modem sends is held at most this long per line before the line is cut, and
    // at most this long for the answer a dialogue or probe judges.
    static constexpr int MAX_LINE = 1024;
    static constexpr int MAX_ANSWER = 4096;
    // Rows the modem's lines may take in one log window before they are only counted.
    static constexpr int MAX_LOG_LINES = 100;
    // Bytes held from the modem that are not logged or judged yet.
    qsizetype bufferedBytes() const { return lineBuffer_.size() + answer_.size(); }
    // The messages waiting (not the one the modem is busy with).
    int waitingMessages() const;
    // The close: nothing more is sent, the port is closed, and the messages not sent
    // (the one in the dialogue and those waiting) are dropped and counted in one line.
    // Messages asked for afterwards are not queued.
    void stopAtClose();
    // The test button: the text msg_sms_test to the numbers in the edit E_mobile_no.
    void SB_smsClick();
    void CBox_comportChange();
    void DetectMobile();
    void CB_motion_smsClick(QObject *sender);

    // The numbers of a list ("a;b;" ...): empty parts skipped, blanks, "-", "(", ")" and
    // "." dropped. A number with anything but "+", digits, "*" and "#" left comes back
    // with `valid` false.
    struct Number {
        QString given, dialled;
        bool valid = false;
    };
    static QList<Number> numbers(const QString &list);
    // The message text as the modem's text mode takes it: ASCII, other characters "?",
    // control characters removed.
    static QByteArray messageBytes(const QString &text);
    // The maker in a probe's answer: the first non-empty line after the echo of
    // "AT+CGMI"; nothing when there is no echo or the answer holds an error.
    static std::optional<QString> makerFrom(const QByteArray &answer);

    // Time limits (ms): an answer to a command, the prompt, the answer to a message, a
    // probe; the least time between two tries to open a lost port again; the window
    // over which the modem's log rows are counted. Tests shorten them.
    struct Limits {
        int command = 5000;
        int prompt = 5000;
        int send = 60000;
        int probe = 1000;
        int reopen = 5000;
        int logWindow = 10000;
    };
    void setLimits(const Limits &l) { limits_ = l; }
    // Nothing queued and no dialogue, probe or scan running.
    bool idle() const { return !running_ && tasks_.empty(); }

private:
    enum class State { Idle, WaitFormat, WaitPrompt, WaitSent, Probe, Scan };
    struct Task {
        enum Kind { Message, Probe, Scan } kind = Message;
        QString text;
        QList<Number> numbers;
        bool test = false;
    };

    QString setting(const char *key) const;
    QString portLabel() const;
    void log(const QString &text, int grade);
    // "MOBILEPHONE :" + text, within the row budget of the log window.
    void logModemLine(const QString &text);
    void rollLogWindow();
    // The timer that ends the current log window, set for its end.
    void armLogWindow();
    void endFlood();
    void readyRead();
    void takeLines(const QByteArray &data);
    void endLine();
    void flushPartial();
    void portError(QSerialPort::SerialPortError error);
    bool openPort(const QString &name, QString *reason);
    void closePort();
    // The port open for a message: a lost port is opened again (not more often than
    // Limits::reopen). False with the reason when it is not open.
    bool ensureOpen(QString *reason);
    // A message that cannot go because the port is away: logged once per absence, then counted.
    void failWhileAway(const QString &reason, int messages = 1);
    void tellUnsentWhileAway();
    // log_sms_fail with the port's name (or that none is chosen) and the reason.
    QString failText(const QString &reason) const;
    bool write(const QByteArray &bytes);
    void setStatus(const char *key, const QString &more = QString());
    // The test button's word on what is missing, in L_mobile until the next click.
    void showHint(const char *key);

    // A message to the numbers of list; refused numbers are logged here.
    void queueMessage(const QString &text, const QString &list, bool test);
    void enqueue(Task task, bool first = false);
    void logOverflow();
    void runNext();
    void finishTask();
    // The message dialogue, one number at a time.
    void nextNumber();
    void answer();
    void timedOut();
    // `portLost`: it failed because the port went away.
    void numberDone(bool ok, const QString &why, bool portLost = false);
    // Probe and scan.
    void startProbe(const QString &port);
    void probeAnswer(bool final);
    void scanNext();
    void storePort(const QString &port);

    TFormMain *form_;
    QSerialPort *port_;
    QString portName_; // what the port was opened as ("ttyUSB0" or a path)
    QByteArray lineBuffer_; // bytes not yet logged (no line end yet), at most MAX_LINE
    qsizetype lineLeftOut_ = -1; // >= 0: the line was cut; bytes left out since
    QByteArray answer_;     // the last MAX_ANSWER bytes since the last command of a dialogue or probe
    QTimer limit_, partial_, logWindow_;
    QElapsedTimer clock_;
    qint64 windowStart_ = -1; // ms of the monotonic clock; -1: no window yet
    int windowLines_ = 0;
    bool flood_ = false;
    qint64 floodLeftOut_ = 0;
    Limits limits_;
    State state_ = State::Idle;
    std::deque<Task> tasks_;
    Task current_;
    int numberIndex_ = 0;
    QStringList scanPorts_;
    int scanIndex_ = -1;
    bool lostLogged_ = false;
    // While a lost port stays away, its failed messages are counted (the first is logged
    // when no loss row said why); the count is told when the port works again or at the
    // close.
    bool unsentSaid_ = false;
    int unsentWhileLost_ = 0;
    QString statusBeforeHint_; // what L_mobile showed before the test button's hint
    bool hintShown_ = false;
    bool lost_ = false;        // portName_ is wanted for SMS but not open: open it again on demand
    qint64 lastReopen_ = -1;   // ms of the monotonic clock of the last try
    QString reopenReason_;     // why that try failed
    bool running_ = false; // a task has started and not ended
    int overflowDropped_ = 0; // messages dropped since the line last caught up
    bool stopped_ = false;    // the close has ended the line
};
