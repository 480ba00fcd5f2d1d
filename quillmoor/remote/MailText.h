#pragma once
// Text rules of the mail subsystem: the queue folder's file kinds and names, the
// recipients and greeting name taken from the settings, the parts of an outgoing
// message (RFC 5322 / MIME), and the headers of incoming mail.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QList>
#include <array>
#include <optional>

namespace qm::mail {

// ---- The queue folder ----

// The kinds of queued file, in the order of priority in which a pass looks for them.
enum class Kind { Sensor, Command, Report, Picture, Clip };
constexpr Kind kKinds[] = {Kind::Sensor, Kind::Command, Kind::Report, Kind::Picture, Kind::Clip};
constexpr int kKindCount = 5;
// A kind that has waited this many passes while other kinds were sent goes first in the
// next pass, so a steady flow of one kind (a command reply every minute) cannot hold the
// others back for ever.
constexpr int kMaxPassesPassedOver = 2;
// The order in which a pass tries the kinds, given how many passes in a row each kind has
// waited with files while another was sent (indexed by the kind's number): the kinds that
// have waited kMaxPassesPassedOver passes or more first, the one that waited longest
// first, then the others; the priority order among equals.
QList<Kind> passOrder(const std::array<int, kKindCount> &passedOver);
// The extension of a kind, with its dot (".sen", ".cmd", ".rep", ".jpg", ".avi").
QString extensionOf(Kind kind);
bool isTextKind(Kind kind);
// The kind whose extension the name ends with (without regard to case), if any.
std::optional<Kind> kindOfName(const QString &name);

// A file taken into a mail is renamed to an in-flight name until the server accepts the
// mail: the original name + ".sending" (+ a number when that is taken). No kind's
// extension matches it and no producer writes it.
QString inFlightName(const QString &original, int number);
// The original name of an in-flight name, or nothing when the name is not one.
std::optional<QString> originalOfInFlight(const QString &name);

// Name order without regard to case (then with it, so the order is total).
bool nameLess(const QString &a, const QString &b);

// ---- Addresses and greeting ----

// The setting split at ";", each part trimmed of blanks and control characters; empty
// parts are dropped.
QStringList splitRecipients(const QString &setting);
// The part of the sender address after its first "@" (at most 999 characters), or the
// whole text when it has none.
QString greetingName(const QString &from);
// The address of a From value: the text between its angle brackets, else the whole
// value; trimmed.
QString addressOf(const QString &fromValue);

// ---- Outgoing messages ----

// A header value on one line: CR, LF and other control characters become blanks.
QString headerSafe(const QString &value);
// A header value (such as a subject) as ASCII: itself when it is printable ASCII,
// else RFC 2047 encoded words in UTF-8, folded on CR LF + blank between words.
QByteArray encodeHeaderWords(const QString &value);
// The text's UTF-8 bytes as quoted-printable, with CR LF line ends (the text's lines
// may end in CR LF, LF or CR).
QByteArray quotedPrintable(const QString &text);
// "Sun, 13 Dec 2026 16:00:00 +0100".
QByteArray rfc5322Date(const QDateTime &when);
// The content type of an attachment by its extension.
QByteArray contentTypeOf(const QString &fileName);
// The Content-Type and Content-Disposition parameters naming a file (RFC 2231 for a
// name that is not plain ASCII).
QByteArray nameParameter(const char *parameter, const QString &fileName);

// ---- Incoming headers ----

// Joins continued header lines (a line that begins with a blank or a tab continues the
// one before) and stops at the first empty line.
QStringList unfoldHeaderLines(const QByteArray &header);
// Decodes RFC 2047 encoded words ("=?charset?B|Q?text?="); blanks between two encoded
// words are dropped. Anything that is not a well-formed encoded word stays as it is.
QString decodeHeaderWords(const QString &value);

struct HeaderFields {
    QString from;    // the From value, decoded
    QString subject; // the Subject value, decoded
};
// The From and Subject of a message header (the first of each).
HeaderFields parseHeader(const QByteArray &header);

} // namespace qm::mail
