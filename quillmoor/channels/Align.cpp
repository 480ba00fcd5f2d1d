/*
 * Keeps a widget aligned in its parent. The alignment and the bottom reserve are stored as dynamic
 * properties on the widget, and the widget is placed again whenever its parent receives a Resize
 * event. One Follower child per widget, found again by its object name, does the watching by
 * filtering the parent's events. setAlign() stores the properties, points the Follower at the
 * current parent and places the widget at once; reapplyAlign() repeats this from the stored
 * properties after a change of parent.
 */
#include "Align.h"

#include <QEvent>
#include <QPointer>

#include <algorithm>

namespace qm::ui {

namespace {

const char *const ALIGN = "qmAlign";
const char *const RESERVE = "qmAlignReserve";
const char *const FOLLOWER = "qmAlignFollower";

// Client takes the parent's full width and its height less the reserve, never below 0: a 400-high
// parent with a reserve of 30 gives 370. Bottom keeps the widget's own height at the bottom edge.
void place(QWidget *w)
{
    QWidget *parent = w->parentWidget();
    if (!parent)
        return;
    const QSize ps = parent->size();
    switch (Align(w->property(ALIGN).toInt())) {
    case Align::Client:
        w->setGeometry(0, 0, ps.width(), std::max(0, ps.height() - w->property(RESERVE).toInt()));
        break;
    case Align::Bottom:
        w->setGeometry(0, ps.height() - w->height(), ps.width(), w->height());
        break;
    case Align::None:
        break;
    }
}

// Watches the parent of one aligned control; lives as the control's child.
class Follower : public QObject {
public:
    explicit Follower(QWidget *w) : QObject(w), w_(w) { setObjectName(QLatin1String(FOLLOWER)); }
    void watch(QWidget *parent)
    {
        // Repeated calls with the same parent install no second filter.
        if (watched_ == parent)
            return;
        if (watched_)
            watched_->removeEventFilter(this);
        watched_ = parent;
        if (parent)
            parent->installEventFilter(this);
    }

protected:
    // Returns false, so the resize still reaches the parent. watched_ is a QPointer and becomes
    // null when the parent is destroyed.
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o == watched_ && e->type() == QEvent::Resize && w_)
            place(w_);
        return false;
    }

private:
    QWidget *w_;
    QPointer<QWidget> watched_;
};

Follower *followerOf(QWidget *w, bool make)
{
    // The static_cast counts on a direct child with this name being a Follower.
    auto *f = static_cast<Follower *>(w->findChild<QObject *>(QLatin1String(FOLLOWER), Qt::FindDirectChildrenOnly));
    if (!f && make)
        f = new Follower(w);
    return f;
}

} // namespace

void setAlign(QWidget *w, Align a, int bottomReserve)
{
    if (!w)
        return;
    w->setProperty(ALIGN, int(a));
    w->setProperty(RESERVE, bottomReserve);
    // Turning the alignment off detaches the filter but keeps the Follower for later reuse.
    if (a == Align::None) {
        if (Follower *f = followerOf(w, false))
            f->watch(nullptr);
        return;
    }
    // Also covers a new parent: watch() moves the filter from the old parent to the new one.
    followerOf(w, true)->watch(w->parentWidget());
    place(w);
}

Align alignOf(const QWidget *w) { return w ? Align(w->property(ALIGN).toInt()) : Align::None; }

void reapplyAlign(QWidget *w)
{
    if (w)
        setAlign(w, alignOf(w), w->property(RESERVE).toInt());
}

} // namespace qm::ui
