#pragma once
// The texts a user reads on a window: the caption of every named control, the items of
// its combo boxes, the titles of its menus and menu items and the column titles of its
// lists. The language check builds a window once from a folder without a language file
// (its designed texts) and once with a shipped language file, and lists every place
// whose designed text became empty.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QObject>
#include <QStringList>

#include "platform/Widgets.h"

namespace captions {

// Place -> text. A place is a control's name ("#2" and on for the second and later
// controls of one name), or that name with the item, column or menu entry.
using Texts = QMap<QString, QString>;

inline Texts collect(const QList<const QObject *> &roots)
{
    Texts out;
    QMap<QString, int> seen;
    auto add = [&](const QString &place, const QString &text) {
        if (!text.trimmed().isEmpty())
            out.insert(place, text);
    };
    for (const QObject *root : roots) {
        QList<const QObject *> all{root};
        for (const QObject *o : root->findChildren<const QObject *>())
            all << o;
        for (const QObject *o : all) {
            const QString name = o->objectName();
            if (name.isEmpty() || name.startsWith(QLatin1String("qt_")))
                continue;
            const int n = ++seen[name];
            const QString place = n == 1 ? name : name + "#" + QString::number(n);
            if (auto *p = qobject_cast<const platform::TPanel *>(o))
                add(place, p->caption());
            else if (auto *t = qobject_cast<const platform::TTabSheet *>(o))
                add(place, t->caption());
            else if (auto *l = qobject_cast<const QLabel *>(o))
                add(place, l->text());
            else if (auto *b = qobject_cast<const QAbstractButton *>(o))
                add(place, b->text());
            else if (auto *g = qobject_cast<const QGroupBox *>(o))
                add(place, g->title());
            else if (auto *m = qobject_cast<const QMenu *>(o))
                add(place + " (menu)", m->title());
            else if (auto *a = qobject_cast<const QAction *>(o))
                add(place + " (menu item)", a->text());
            if (auto *box = qobject_cast<const QComboBox *>(o))
                for (int i = 0; i < box->count(); ++i)
                    add(place + " item " + QString::number(i), box->itemText(i));
            if (auto *view = qobject_cast<const QAbstractItemView *>(o); view && view->model())
                for (int c = 0; c < view->model()->columnCount(); ++c)
                    add(place + " column " + QString::number(c),
                        view->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
        }
    }
    return out;
}

// Each designed place whose text is empty (or blank) in shown, with its designed text.
inline QStringList lost(const Texts &designed, const Texts &shown)
{
    QStringList out;
    for (auto it = designed.cbegin(); it != designed.cend(); ++it)
        if (shown.value(it.key()).trimmed().isEmpty())
            out << it.key() + " (designed \"" + it.value() + "\")";
    return out;
}

} // namespace captions
