/*
 * Parses a command text token by token and drives a Station. processCommands cuts the text at each
 * ";" and logs the token unless it holds the authorisation code. It then trims and upper-cases the
 * token, lets commandWord pick one word, and dispatches it to the mail, live-view, channel-state,
 * status, report or master-arm operations. The channel-state commands go through kSetCommands and
 * setState, which click a panel only when it shows the expected colour, so repeating a command
 * changes nothing. Each handled token adds to one reply string, which is never returned empty.
 */
#include "CommandProcessor.h"

#include "common/Constants.h"
#include "common/PanelColors.h"

namespace qm::remote {

namespace {

// The command words in the order they are tested; the first one found decides.
const char *const kWords[] = {"MAIL",    "REMOTE_VIEW_OFF", "REMOTE_VIEW_ON", "FTP_ON",        "FTP_OFF",
                              "CAM_ARM", "CAM_DISARM",      "REC_START",      "REC_STOP",      "SYSTEM_STATUS",
                              "REPORT",  "SYSTEM_ARM",      "SYSTEM_DISARM"};

// The commands that set a channel's state: the panel whose click changes it, and the
// colour it must show for the click to be made.
struct SetCommand {
    const char *word;
    const char *panel;
    // The colour the panel must show before the click; a channel in any other state is left as it
    // is.
    unsigned from;
    // Record commands also set the record reason before the click, so the record line names the
    // remote origin.
    bool recording;
};
const SetCommand kSetCommands[] = {
    {"FTP_ON", "P_ftp", panel::Grey, false},   {"FTP_OFF", "P_ftp", panel::Lime, false},
    {"CAM_ARM", "P_arm", panel::Grey, false},  {"CAM_DISARM", "P_arm", panel::Blue, false},
    {"REC_START", "P_rec", panel::Grey, true}, {"REC_STOP", "P_rec", panel::Red, true},
};

// Looks up a word already chosen by commandWord; a word that sets no channel state, such as MAIL
// or REPORT, yields nullptr.
const SetCommand *setCommand(const QString &word)
{
    for (const SetCommand &c : kSetCommands)
        if (word == QLatin1String(c.word))
            return &c;
    return nullptr;
}

const QString kRemoteReason = QStringLiteral(" <REMOTE>");

// True only on an exact match; a missing panel gives -1, which never equals a colour, so it counts
// as off.
bool is(const Station &s, const QString &panel, unsigned rgb)
{
    return s.panelColour(panel) == static_cast<long long>(rgb);
}

QString ok(const QString &token) { return QStringLiteral("COMMAND OK: ") + token + QLatin1Char('\n'); }

// One digit triple per channel (FTP, record, arm), then one bracketed digit per sensor; channel 0
// with FTP lime and arm blue gives "[101]", and a red sensor panel gives "[1]".
QString statusLine(const Station &s)
{
    QString line = QStringLiteral("CAMERA");
    for (int n = 0; n < qm::CHANNEL_COUNT; ++n) {
        const QString c = QString::number(n);
        line += QLatin1Char('[');
        line += is(s, "P_ftp" + c, panel::Lime) ? '1' : '0';
        line += is(s, "P_rec" + c, panel::Red) ? '1' : '0';
        line += is(s, "P_arm" + c, panel::Blue) ? '1' : '0';
        line += QLatin1Char(']');
    }
    line += QStringLiteral("SENSOR");
    for (int d = 0; d < qm::SENSOR_COUNT; ++d)
        line += is(s, "P_sen" + QString::number(d), panel::Red) ? QStringLiteral("[1]") : QStringLiteral("[0]");
    return line + QLatin1Char('\n');
}

// For each selected channel whose panel shows `from`, the panel's click.
void setState(Station &s, const QString &token, const char *panel, unsigned from, bool recording)
{
    for (int n : selectedChannels(token)) {
        const QString name = QLatin1String(panel) + QString::number(n);
        if (!is(s, name, from))
            continue;
        if (recording)
            s.setRecordReason(n, kRemoteReason);
        s.click(name);
    }
}

// Red counts as disarmed and any other colour as armed, so SYSTEM_ARM acts only on a red panel and
// SYSTEM_DISARM only on a non-red one; a repeat is a no-op and plays no sound.
void master(Station &s, bool arm)
{
    const long long c = s.panelColour(QStringLiteral("P_arm"));
    if (c < 0)
        return; // no master panel: nothing to switch
    const bool disarmed = c == static_cast<long long>(panel::Red);
    if (arm != disarmed)
        return;
    s.setPanelColour(QStringLiteral("P_arm"), arm ? panel::Blue : panel::Red);
    // A missing sound file is logged, but the panel has already switched and stays switched.
    if (s.playAlarm(0, arm ? QStringLiteral("MASTER_ARM") : QStringLiteral("MASTER_DISARM")) == -1)
        s.log(s.text(QStringLiteral("log_master_snd")), 0);
}

} // namespace

QList<int> selectedChannels(const QString &token)
{
    QList<int> out;
    for (int n = 0; n < qm::CHANNEL_COUNT; ++n)
        if (token.contains(QLatin1Char('[') + QString::number(n) + QLatin1Char(']')))
            out << n;
    return out;
}

// Substring tests in kWords order, so the first listed word decides: "REPORT MAIL[2]" is a MAIL
// command. A token with no word yields an empty string that no branch of processCommands matches.
QString commandWord(const QString &token)
{
    for (const char *w : kWords)
        if (token.contains(QLatin1String(w)))
            return QLatin1String(w);
    return {};
}

// Every code unit up to 0x20 counts as blank, so tabs, CR and LF around a token go too.
QString trimToken(const QString &token)
{
    qsizetype b = 0, e = token.size();
    while (b < e && token.at(b).unicode() <= 0x20)
        ++b;
    while (e > b && token.at(e - 1).unicode() <= 0x20)
        --e;
    return token.mid(b, e - b);
}

// Only text ended by ";" runs. With code "abc", the text "abc;MAIL[0][3];REPORT" runs MAIL for
// channels 0 and 3, ignores the unterminated REPORT and answers "COMMAND OK: MAIL[0][3]\n".
QString processCommands(const QString &text, Station &s)
{
    const QString code = s.authCode();
    QString rest = text;
    QString reply;
    for (qsizetype end = rest.indexOf(QLatin1Char(';')); end >= 0; end = rest.indexOf(QLatin1Char(';'))) {
        const QString received = rest.left(end);
        // The token and its ";" leave rest, so the next indexOf finds the following terminator.
        rest.remove(0, end + 1);
        // The token that holds the code is not logged, so the code never reaches the log.
        if (code.isEmpty() || !received.contains(code))
            s.log(s.text(QStringLiteral("log_ext_cmd")) + received, -1);
        // The code test above uses the text as received, so the code is case-sensitive while
        // command words are matched without regard to case.
        const QString token = trimToken(received).toUpper();
        const QString word = commandWord(token);
        if (word == QLatin1String("MAIL")) {
            reply += ok(token);
            for (int n : selectedChannels(token))
                s.mailPicture(n);
        } else if (word == QLatin1String("REMOTE_VIEW_OFF")) {
            // The live-view servers stay on.
        } else if (word == QLatin1String("REMOTE_VIEW_ON")) {
            // This reply text goes to the front: after "MAIL[1];" the reply reads
            // "REMOTE_VIEW_ON;COMMAND OK: MAIL[1]\n" followed by the entries from remoteViewOn.
            reply = QStringLiteral("REMOTE_VIEW_ON;") + reply + s.remoteViewOn();
        } else if (const SetCommand *c = setCommand(word)) {
            setState(s, token, c->panel, c->from, c->recording);
            reply += ok(token);
        } else if (word == QLatin1String("SYSTEM_STATUS")) {
            reply += statusLine(s);
        } else if (word == QLatin1String("REPORT")) {
            reply += ok(token);
            s.sendReport();
        } else if (word == QLatin1String("SYSTEM_ARM")) {
            master(s, true);
        } else if (word == QLatin1String("SYSTEM_DISARM")) {
            master(s, false);
        }
    }
    // The authorisation token picks no word and adds nothing, so a text holding only the code
    // answers "INVALID COMMAND!". So do SYSTEM_ARM, SYSTEM_DISARM and REMOTE_VIEW_OFF, which add
    // no reply text.
    return reply.isEmpty() ? QStringLiteral("INVALID COMMAND!") : reply;
}

} // namespace qm::remote
