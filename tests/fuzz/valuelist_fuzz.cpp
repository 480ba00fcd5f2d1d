// The value lists' text form, as the settings stores read their files: any bytes are
// decoded and split into rows, and the rows written out and read again are the same rows.
#include "common/ValueList.h"

#include "FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = qm::ValueList::decode8Bit(bytes);
    qm::ValueList list;
    list.setText(text);
    for (int i = 0; i < list.count(); ++i) {
        const auto &row = list.row(i);
        if (row.key.contains(u'=') || row.key.contains(u'\r') || row.key.contains(u'\n')
            || row.value.contains(u'\r') || row.value.contains(u'\n'))
            std::abort();
        // The first row of a key is the one found.
        if (list.indexOf(row.key) > i)
            std::abort();
    }
    qm::ValueList again;
    again.setText(list.text());
    if (!fuzzsupport::sameRows(list, again))
        std::abort();
    return 0;
}
