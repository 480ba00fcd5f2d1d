#include "ValueList.h"

#include <QFile>
#include <QStringDecoder>

namespace qm {

int ValueList::indexOf(const QString &key) const
{
    for (int i = 0; i < rows_.size(); ++i)
        if (rows_[i].key.compare(key, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QString ValueList::value(const QString &key) const
{
    const int i = indexOf(key);
    return i < 0 ? QString() : rows_[i].value;
}

void ValueList::setValue(const QString &key, const QString &value)
{
    const int i = indexOf(key);
    if (i < 0)
        rows_.append({key, value});
    else
        rows_[i].value = value;
}

void ValueList::insertRow(int index, const QString &key, const QString &value)
{
    rows_.insert(qBound(0, index, int(rows_.size())), Row{key, value});
}

void ValueList::removeRow(int index)
{
    if (index >= 0 && index < rows_.size())
        rows_.removeAt(index);
}

QStringList ValueList::splitLines(const QString &text)
{
    QStringList out;
    int start = 0;
    const int n = text.size();
    for (int i = 0; i <= n; ++i) {
        if (i == n || text[i] == '\r' || text[i] == '\n') {
            if (i > start)
                out << text.mid(start, i - start);
            if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    return out;
}

void ValueList::setLines(const QStringList &lines)
{
    rows_.clear();
    for (const QString &line : lines) {
        // A line without "=" defines nothing: taken as a key it would hide a later row
        // of the same key.
        const int eq = line.indexOf('=');
        if (eq >= 0)
            rows_.append({line.left(eq), line.mid(eq + 1)});
    }
}

QStringList ValueList::lines() const
{
    QStringList out;
    out.reserve(rows_.size());
    for (const Row &r : rows_)
        out << r.key + "=" + r.value;
    return out;
}

void ValueList::setText(const QString &text) { setLines(splitLines(text)); }

QString ValueList::oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString ValueList::text(const QString &lineEnd) const
{
    QString out;
    for (const Row &r : rows_)
        out += oneLine(r.key) + QLatin1Char('=') + oneLine(r.value) + lineEnd;
    return out;
}

QString ValueList::decode8Bit(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    // Windows-1252: Latin-1 except 0x80..0x9F.
    static const char16_t cp1252[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    text.clear();
    text.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        text += (b >= 0x80 && b < 0xA0) ? QChar(cp1252[b - 0x80]) : QChar(b);
    }
    return text;
}

bool ValueList::loadFromFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    setText(decode8Bit(f.readAll()));
    return true;
}

} // namespace qm
