// The remote command processor on a fake station: any text is split into tokens, every
// selector names a channel 0..15, the reply is never empty, and the authorisation code
// never reaches the log.
#include "quillmoor/remote/CommandProcessor.h"

#include <QHash>
#include <cstdlib>

#include "common/PanelColors.h"

namespace {

// A station that keeps panel colours in a hash and aborts the run when a channel number leaves
// 0..15 or the authorisation code shows up in a log text.
class FakeStation final : public qm::remote::Station {
public:
    QString authCode() const override { return QStringLiteral("K3y"); }
    QString text(const QString &key) const override { return key + QLatin1Char(' '); }
    void log(const QString &text, int) override
    {
        if (text.contains(QStringLiteral("K3y")))
            abort(); // the code reached the log
    }
    // A panel never set reads as Grey.
    long long panelColour(const QString &panel) const override { return colours.value(panel, qm::panel::Grey); }
    void setPanelColour(const QString &panel, unsigned rgb) override { colours[panel] = rgb; }
    void click(const QString &panel) override
    {
        const unsigned on = panel.startsWith(QLatin1String("P_ftp")) ? qm::panel::Lime
                            : panel.startsWith(QLatin1String("P_rec")) ? qm::panel::Red
                                                                       : qm::panel::Blue;
        // A click toggles a panel: one showing its own "on" colour turns Grey, any other colour
        // turns to it. P_arm starts Red but its "on" colour is Blue, so its first click makes it
        // Blue and its second Grey.
        colours[panel] = panelColour(panel) == on ? qm::panel::Grey : on;
    }
    void setRecordReason(int n, const QString &) override { check(n); }
    void mailPicture(int n) override { check(n); }
    QString remoteViewOn() override { return QStringLiteral("10000:Cam 0;"); }
    void sendReport() override {}
    int playAlarm(int, const QString &) override { return -1; }

    static void check(int n)
    {
        if (n < 0 || n > 15)
            abort();
    }
    QHash<QString, unsigned> colours;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    FakeStation station;
    // P_arm starts Red, a colour that is not its "on" colour, so a click on it does not go
    // straight to Grey.
    station.colours[QStringLiteral("P_arm")] = qm::panel::Red;
    const QString reply = qm::remote::processCommands(text, station);
    if (reply.isEmpty())
        abort();
    // Text with no ';' must give exactly this reply.
    if (!text.contains(QLatin1Char(';')) && reply != QLatin1String("INVALID COMMAND!"))
        abort(); // no token, no command
    int last = -1;
    for (int n : qm::remote::selectedChannels(text.toUpper())) {
        FakeStation::check(n);
        // With last starting at -1, channel 0 passes; n <= last catches a repeated channel as well
        // as a falling one.
        if (n <= last)
            abort(); // ascending, each once
        last = n;
    }
    const QString trimmed = qm::remote::trimToken(text);
    // Trimming must remove every character at or below 0x20 from both ends, control characters as
    // well as blanks.
    if (!trimmed.isEmpty() && (trimmed.front().unicode() <= 0x20 || trimmed.back().unicode() <= 0x20))
        abort();
    return 0;
}
