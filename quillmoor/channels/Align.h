#pragma once
// The alignment of a control inside its parent, kept while the parent is resized:
// Client fills the parent (less a strip kept free at its bottom), Bottom lies along the
// parent's bottom edge at its own height. None leaves the geometry to whoever sets it.
// The grid, native pictures and the window are placed by hand; this rule stands in for
// the cases where a control follows its parent.
#include <QWidget>

namespace qm::ui {

enum class Align { None, Client, Bottom };

// Sets the alignment and applies it at once. Moving the control to another parent
// needs the alignment set again.
void setAlign(QWidget *w, Align a, int bottomReserve = 0);
Align alignOf(const QWidget *w);
// Applies the alignment again (after a move to another parent).
void reapplyAlign(QWidget *w);

} // namespace qm::ui
