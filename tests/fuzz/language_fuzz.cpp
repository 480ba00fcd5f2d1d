// Language files, as Quillmoor and the viewer read them: any file reads, every row it
// gives came from a line with "=", and a key's text is everything after its first "=".
#include "common/LanguageFile.h"

#include "FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qm::ValueList rows;
    QString error;
    if (!qm::language::readFile(fuzzsupport::write("a", data, size), rows, &error))
        std::abort();
    const QString text = qm::ValueList::decode8Bit(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Every line with "=", in order, split at its first "=".
    qm::ValueList expected;
    for (const QString &line : qm::ValueList::splitLines(text)) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq >= 0)
            expected.insertRow(expected.count(), line.left(eq), line.mid(eq + 1));
    }
    if (!fuzzsupport::sameRows(rows, expected))
        std::abort();
    return 0;
}
