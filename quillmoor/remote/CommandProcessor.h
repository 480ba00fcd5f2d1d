#pragma once
// The remote command processor: a command text (a mail subject or a text received by
// the TCP control server) is a run of tokens, each ended by ";". Each token carries at
// most one command word and any number of channel selectors "[n]"; the commands set
// states through the same operations as the panels of the main window and the reply
// tells what was done. The station the commands act on is reached through Station, so
// the parsing can be driven without a main window.
#include <QList>
#include <QString>

namespace qm::remote {

// What the commands read and change. Panels are named as in the main window ("P_arm3",
// "P_ftp0", "P_rec12", "P_sen5", the master "P_arm"); their colours are 0xRRGGBB.
class Station {
public:
    virtual ~Station() = default;
    virtual QString authCode() const = 0;
    virtual QString text(const QString &key) const = 0;
    virtual void log(const QString &text, int grade) = 0;
    // The panel's colour; -1 when there is no such panel.
    virtual long long panelColour(const QString &panel) const = 0;
    virtual void setPanelColour(const QString &panel, unsigned rgb) = 0;
    // The click of a channel's FTP, arm or record panel ("P_ftp3", ...).
    virtual void click(const QString &panel) = 0;
    // The reason appended to the channel's next record line.
    virtual void setRecordReason(int n, const QString &reason) = 0;
    // Saves the channel's newest picture into the mail queue as a JPEG.
    virtual void mailPicture(int n) = 0;
    // Starts the live-view servers of the connected channels; one "port:title;" entry
    // per channel whose server listens.
    virtual QString remoteViewOn() = 0;
    // Sends the daily report now.
    virtual void sendReport() = 0;
    // Plays a sound; -1 when its file is missing.
    virtual int playAlarm(int index, const QString &kind) = 0;
};

// The channels that a token selects, in ascending order: "[n]" anywhere in the token
// for n in 0..15. "[1]" does not select 10; "[01]" selects nothing.
QList<int> selectedChannels(const QString &token);

// The token's command word, in the order the words are tested ("" when none).
QString commandWord(const QString &token);

// Blanks and control characters removed at both ends.
QString trimToken(const QString &token);

// Runs every command of the text and returns the reply (never empty).
QString processCommands(const QString &text, Station &station);

} // namespace qm::remote
