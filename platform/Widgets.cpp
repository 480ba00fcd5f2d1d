/*
 * Qt widgets with extra behaviour for the programs' forms: clickable labels and panels, buttons
 * whose group index makes them act as radio buttons, a slider that paints a selected range, line
 * edits kept to one line, tab pages whose caption is their tab's text, and a key and value table.
 * Shared templates make the group buttons release their siblings. An application-wide event
 * filter, installed once by passWheelToPageWithoutFocus, keeps the wheel from changing value
 * controls without the focus and hands it to their parents instead.
 */
#include "Widgets.h"

#include <cmath>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabBar>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace platform {

void TLabel::mouseReleaseEvent(QMouseEvent *e)
{
    QLabel::mouseReleaseEvent(e);
    // A press dragged off the label before release does not count as a click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
}

namespace {
template <typename B> void pressOnlyInGroup(B *self, int group)
{
    // Group 0 means no group, and without a parent there are no siblings; only direct children of
    // the same parent with the same index are released.
    if (group == 0 || !self->parentWidget())
        return;
    for (B *other : self->parentWidget()->template findChildren<B *>(QString(), Qt::FindDirectChildrenOnly))
        if (other != self && other->groupIndex() == group)
            other->setChecked(false);
}
} // namespace

namespace {
// Buttons of a group act as radio buttons: pressing one releases the others, and a
// click on the pressed one leaves it pressed.
template <typename B> void wireGroup(B *self)
{
    QObject::connect(self, &QAbstractButton::toggled, self, [self](bool on) {
        if (on)
            pressOnlyInGroup(self, self->groupIndex());
    });
}

template <typename B> void showDown(B *self, bool down)
{
    // Checkable is forced on even for group 0, so a button outside any group can still be shown
    // down.
    self->setCheckable(true);
    // With signals blocked, setChecked emits no toggled, so the handler from wireGroup does not
    // run and the group is released here directly.
    const QSignalBlocker block(self);
    self->setChecked(down);
    if (down)
        pressOnlyInGroup(self, self->groupIndex());
}
} // namespace

TSpeedButton::TSpeedButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
    wireGroup(this);
}

void TSpeedButton::setGroupIndex(int g)
{
    group_ = g;
    setCheckable(g != 0);
}

void TSpeedButton::setDown(bool down) { showDown(this, down); }

void TSpeedButton::nextCheckState()
{
    // A click on the pressed button of a group is ignored unless allowAllUp_ is set; then it may
    // be released and leave the group with none pressed.
    if (!(group_ != 0 && isChecked() && !allowAllUp_))
        QToolButton::nextCheckState();
}

void TTrackBar::setSelStart(int v)
{
    if (v != selStart_) {
        selStart_ = v;
        update();
    }
}

void TTrackBar::setSelEnd(int v)
{
    if (v != selEnd_) {
        selEnd_ = v;
        update();
    }
}

void TTrackBar::paintEvent(QPaintEvent *e)
{
    QSlider::paintEvent(e);
    // The selection is ordered and clamped to the range: with range 0 to 100, selStart_ 80 and
    // selEnd_ 120 give lo 80 and hi 100.
    const int lo = std::max(minimum(), std::min(selStart_, selEnd_));
    const int hi = std::min(maximum(), std::max(selStart_, selEnd_));
    // An empty selection or a range of no width draws nothing beyond the slider.
    if (hi <= lo || maximum() <= minimum())
        return;
    // The range as a bar under the groove's middle, across the handle's travel.
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    QPainter p(this);
    if (orientation() == Qt::Horizontal) {
        // The handle's centre travels over the groove less one handle width, starting half a
        // handle in, so the bar's ends line up with the handle's centre at lo and hi.
        const int span = groove.width() - handle.width();
        const int x0 = groove.left() + handle.width() / 2 +
                       QStyle::sliderPositionFromValue(minimum(), maximum(), lo, span, opt.upsideDown);
        const int x1 = groove.left() + handle.width() / 2 +
                       QStyle::sliderPositionFromValue(minimum(), maximum(), hi, span, opt.upsideDown);
        p.fillRect(QRect(QPoint(std::min(x0, x1), groove.center().y() - 2), QSize(std::abs(x1 - x0), 4)),
                   palette().color(QPalette::Highlight));
    } else {
        const int span = groove.height() - handle.height();
        const int y0 = groove.top() + handle.height() / 2 +
                       QStyle::sliderPositionFromValue(minimum(), maximum(), lo, span, opt.upsideDown);
        const int y1 = groove.top() + handle.height() / 2 +
                       QStyle::sliderPositionFromValue(minimum(), maximum(), hi, span, opt.upsideDown);
        p.fillRect(QRect(QPoint(groove.center().x() - 2, std::min(y0, y1)), QSize(4, std::abs(y1 - y0))),
                   palette().color(QPalette::Highlight));
    }
}

TShapeButton::TShapeButton(QWidget *parent) : QPushButton(parent)
{
    setFocusPolicy(Qt::TabFocus);
    wireGroup(this);
}

void TShapeButton::setGroupIndex(int g)
{
    group_ = g;
    setCheckable(g != 0);
}

void TShapeButton::setPressed(bool down) { showDown(this, down); }

void TShapeButton::nextCheckState()
{
    // Unlike TSpeedButton, a pressed grouped button here can never be released by a click.
    if (!(group_ != 0 && isChecked()))
        QPushButton::nextCheckState();
}

void TShapeButton::paintEvent(QPaintEvent *e)
{
    QPushButton::paintEvent(e);
    // The style's own mark of the focus is faint on these light buttons: a frame in the
    // highlight colour, shown as the styles show theirs, once the keyboard moves the focus.
    if (!hasFocus() || !window()->testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    QPainter p(this);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.setBrush(Qt::NoBrush);
    // Inset by 2 so the 2-pixel pen stays inside the button.
    p.drawRect(QRectF(rect()).adjusted(2, 2, -2, -2));
}

void TShapeButton::keyPressEvent(QKeyEvent *e)
{
    // Enter presses the focused button, as a desktop dialog's buttons do; a held key does
    // not press it again. Space stays the toolkit's (pressed on the key, clicked on its
    // release).
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // The keypad modifier is masked off above, so keypad Enter counts as unmodified; Return
        // with Shift or Ctrl skips this branch and reaches the base class.
        if (!e->isAutoRepeat())
            click();
        // An auto-repeat is accepted too, so the held key does not travel on to the parent.
        e->accept();
        return;
    }
    QPushButton::keyPressEvent(e);
}

TPanel::TPanel(QWidget *parent) : QFrame(parent)
{
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Raised);
}

void TPanel::setCaption(const QString &c)
{
    caption_ = c;
    update();
}

void TPanel::setColor(const QColor &c)
{
    if (color_ == c)
        return;
    color_ = c;
    update();
}

void TPanel::setCaptionContrast(bool on)
{
    captionContrast_ = on;
    update();
}

QColor TPanel::contrastingText(const QColor &fill)
{
    // Relative luminance of the sRGB colour, and the contrast ratio of black and of white
    // against it: (lighter + 0.05) / (darker + 0.05).
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    // For mid grey (0.5 in each channel) l is about 0.214, giving a ratio of about 5.3 against
    // black and 4.0 against white, so black is chosen.
    const double l = 0.2126 * linear(fill.redF()) + 0.7152 * linear(fill.greenF()) + 0.0722 * linear(fill.blueF());
    const double onBlack = (l + 0.05) / 0.05, onWhite = 1.05 / (l + 0.05);
    return onBlack >= onWhite ? QColor(Qt::black) : QColor(Qt::white);
}

void TPanel::paintEvent(QPaintEvent *e)
{
    {
        // The painter is scoped to end before QFrame::paintEvent, which draws the raised frame
        // over the fill.
        QPainter p(this);
        p.fillRect(rect(), color_);
        if (!caption_.isEmpty()) {
            p.setPen(captionContrast_ ? contrastingText(color_) : palette().color(QPalette::WindowText));
            p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, caption_);
        }
    }
    QFrame::paintEvent(e);
}

void TPanel::mouseReleaseEvent(QMouseEvent *e)
{
    QFrame::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
}

TEdit::TEdit(QWidget *parent) : QLineEdit(parent)
{
    // Text with line breaks, as from a paste, becomes one line: each CR and LF turns into a space,
    // so a CRLF pair gives two and the length stays the same, which keeps the cursor in place; the
    // setText below runs this handler again, which returns at once.
    connect(this, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')))
            return;
        QString line = text;
        line.replace(QLatin1Char('\r'), QLatin1Char(' '));
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const int cursor = cursorPosition();
        setText(line);
        setCursorPosition(cursor);
    });
}

void TEdit::focusOutEvent(QFocusEvent *e)
{
    QLineEdit::focusOutEvent(e);
    // Emitted after the base class handled the focus loss, on every loss of focus whether or not
    // the text changed.
    emit exited();
}

void TComboBox::showPopup()
{
    // Emitted before the list opens, so a handler can still change the items it will show.
    emit droppedDown();
    QComboBox::showPopup();
}

TPageControl::TPageControl(QWidget *parent)
    : QTabWidget(parent), ownFocus_(focusPolicy()), barFocus_(tabBar()->focusPolicy())
{
    tabBar()->installEventFilter(this);
}

bool TPageControl::eventFilter(QObject *watched, QEvent *event)
{
    // While the tab bar is hidden, both it and the tab widget take no focus, so tabbing skips a
    // control with no visible tabs; showing the bar restores the policies recorded in the
    // constructor.
    if (watched == tabBar() && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
        const bool shown = event->type() == QEvent::ShowToParent;
        tabBar()->setFocusPolicy(shown ? barFocus_ : Qt::NoFocus);
        setFocusPolicy(shown ? ownFocus_ : Qt::NoFocus);
    }
    return QTabWidget::eventFilter(watched, event);
}

QString TTabSheet::caption() const
{
    // A page added to a QTabWidget sits in the widget's inner page stack, so the tab widget is the
    // parent's parent; a page in no tab widget answers with its window title.
    auto *tabs = parentWidget() ? qobject_cast<QTabWidget *>(parentWidget()->parentWidget()) : nullptr;
    if (tabs) {
        const int i = tabs->indexOf(const_cast<TTabSheet *>(this));
        if (i >= 0)
            return tabs->tabText(i);
    }
    return windowTitle();
}

void TTabSheet::setCaption(const QString &c)
{
    // The window title is set in every case, so caption() still answers after the page leaves its
    // tabs.
    setWindowTitle(c);
    auto *tabs = parentWidget() ? qobject_cast<QTabWidget *>(parentWidget()->parentWidget()) : nullptr;
    if (tabs) {
        const int i = tabs->indexOf(this);
        if (i >= 0)
            tabs->setTabText(i, c);
    }
}

TValueListEditor::TValueListEditor(QWidget *parent) : QTableWidget(parent)
{
    setColumnCount(2);
    setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Value")});
    horizontalHeader()->setStretchLastSection(true);
    // Cells cannot be edited in place.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void TValueListEditor::refresh()
{
    // Each call rebuilds every row from list_; the table takes the new items and deletes those
    // they replace.
    setRowCount(list_.count());
    for (int i = 0; i < list_.count(); ++i) {
        setItem(i, 0, new QTableWidgetItem(list_.row(i).key));
        setItem(i, 1, new QTableWidgetItem(list_.row(i).value));
    }
}

QObject *findByName(QObject *root, const QString &name)
{
    if (!root || name.isEmpty())
        return nullptr;
    // Names compare without case; the root is checked first, then its descendants in the order
    // findChildren gives, and the first match wins when names repeat.
    if (root->objectName().compare(name, Qt::CaseInsensitive) == 0)
        return root;
    const auto children = root->findChildren<QObject *>();
    for (QObject *o : children)
        if (o->objectName().compare(name, Qt::CaseInsensitive) == 0)
            return o;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The wheel over controls without the focus

namespace {

// A control whose value the wheel changes (scroll bars are the page's own and keep it).
bool takesWheelValue(const QObject *o)
{
    if (qobject_cast<const QScrollBar *>(o))
        return false;
    return qobject_cast<const QAbstractSlider *>(o) || qobject_cast<const QAbstractSpinBox *>(o) ||
           qobject_cast<const QComboBox *>(o);
}

// The value control a wheel over o is for: o itself, or the combo or spin box whose text
// field o is (the box takes its field's wheel through a filter of its own).
QWidget *wheelControlOf(QObject *o)
{
    if (takesWheelValue(o))
        return static_cast<QWidget *>(o);
    if (qobject_cast<QLineEdit *>(o)) {
        QObject *parent = o->parent();
        if (parent && takesWheelValue(parent))
            return static_cast<QWidget *>(parent);
    }
    return nullptr;
}

bool hasFocusWithin(const QWidget *w)
{
    const QWidget *f = QApplication::focusWidget();
    // True when the focus is on the control or on a widget inside it, such as a combo box's own
    // text field.
    return f && (f == w || w->isAncestorOf(f));
}

class WheelToPage : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Polish) {
            // The wheel gives no focus: a control's focus comes from a click or the keys.
            if (takesWheelValue(o)) {
                auto *w = static_cast<QWidget *>(o);
                // Only a WheelFocus policy is lowered, to StrongFocus, which keeps focus by tab
                // and click; other policies stay as they are, and Polish goes on as usual.
                if ((w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
                    w->setFocusPolicy(Qt::StrongFocus);
            }
            return false;
        }
        if (e->type() != QEvent::Wheel)
            return false;
        QWidget *w = wheelControlOf(o);
        // A control that has the focus, itself or in its field, keeps the wheel for its value.
        if (!w || hasFocusWithin(w))
            return false;
        // The control does not see it; its parents do, nearest first, until one takes it.
        const auto *wheel = static_cast<QWheelEvent *>(e);
        QPointF pos = wheel->position();
        // A wheel over a box's text field is first mapped into the box's coordinates.
        if (w != o)
            pos = static_cast<QWidget *>(o)->mapTo(w, pos);
        // Each step maps the position into the next parent and sends that parent a new wheel
        // event; the climb stops at the window or once a parent accepts it.
        for (QWidget *p = w; !p->isWindow() && p->parentWidget();) {
            pos = p->mapToParent(pos);
            p = p->parentWidget();
            QWheelEvent passed(pos, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                               wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(),
                               wheel->pointingDevice());
            QCoreApplication::sendEvent(p, &passed);
            if (passed.isAccepted())
                break;
        }
        // Handled here: the toolkit hands it to nobody else.
        e->accept();
        return true;
    }
};

QPointer<WheelToPage> &wheelToPage()
{
    // QPointer turns null once the application deletes the filter as its child, so a later
    // application can install a new one.
    static QPointer<WheelToPage> filter;
    return filter;
}

} // namespace

void passWheelToPageWithoutFocus()
{
    auto *app = QCoreApplication::instance();
    // Without an application there is nothing to filter; a filter that exists already is not
    // installed a second time.
    if (!app || wheelToPage())
        return;
    wheelToPage() = new WheelToPage(app);
    app->installEventFilter(wheelToPage());
}

} // namespace platform
