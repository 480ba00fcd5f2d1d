#pragma once
#include <QString>
#include <QStringList>
#include <QVector>

#include "AtomicWrite.h" // the settings files are written through it

namespace qm {

// An ordered list of name=value rows, as the settings stores keep them. Keys are
// matched without regard to case and the first matching row wins; a missing key
// gives an empty text. A value may itself hold "=".
class ValueList {
public:
    struct Row {
        QString key;
        QString value;
    };

    int indexOf(const QString &key) const;
    bool contains(const QString &key) const { return indexOf(key) >= 0; }
    QString value(const QString &key) const;
    // Sets the first row of the key, or appends a row.
    void setValue(const QString &key, const QString &value);
    void insertRow(int index, const QString &key, const QString &value);
    void removeRow(int index);
    void clear() { rows_.clear(); }
    int count() const { return rows_.size(); }
    bool isEmpty() const { return rows_.isEmpty(); }
    const Row &row(int i) const { return rows_[i]; }
    Row &row(int i) { return rows_[i]; }
    const QVector<Row> &rows() const { return rows_; }

    // Lines "name=value", split at the first "="; a line without "=" defines nothing.
    void setLines(const QStringList &lines);
    QStringList lines() const;
    // Splits text at CR LF, LF or CR; empty lines are skipped.
    void setText(const QString &text);
    // The rows as lines for a file. A CR or LF inside a key or value becomes a blank, so
    // no value (a pasted one, say) can add rows of its own when the text is read back.
    QString text(const QString &lineEnd = QStringLiteral("\r\n")) const;
    // text with every CR and LF replaced by a blank.
    static QString oneLine(QString text);

    // File access: the text decoded as UTF-8, or as Windows-1252 when not valid UTF-8.
    bool loadFromFile(const QString &path, QString *error = nullptr);

    static QStringList splitLines(const QString &text);
    static QString decode8Bit(const QByteArray &bytes);

private:
    QVector<Row> rows_;
};

} // namespace qm
