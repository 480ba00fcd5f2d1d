#pragma once
// The widget kinds that the forms are built from. Each kind has a class name of its own,
// so code that walks a form (language texts, settings pages) can tell them apart.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>

#include "common/ValueList.h"

namespace platform {

// Every kind carries an integer Tag, as the forms' designs use it.
#define QM_TAG_PROPERTY                                                                  \
    Q_PROPERTY(int tag READ tag WRITE setTag)                                            \
public:                                                                                  \
    int tag() const { return tag_; }                                                     \
    void setTag(int t) { tag_ = t; }                                                     \
                                                                                         \
private:                                                                                 \
    int tag_ = 0;

class TLabel : public QLabel {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    explicit TLabel(QWidget *parent = nullptr) : QLabel(parent) { setTextFormat(Qt::PlainText); }
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *e) override;
};

class TSpeedButton : public QToolButton {
    Q_OBJECT
    QM_TAG_PROPERTY
    Q_PROPERTY(int groupIndex READ groupIndex WRITE setGroupIndex)
    Q_PROPERTY(bool allowAllUp READ allowAllUp WRITE setAllowAllUp)
public:
    explicit TSpeedButton(QWidget *parent = nullptr);
    // With allowAllUp, a click on the pressed button of a group raises it, so every
    // button of the group may be up.
    bool allowAllUp() const { return allowAllUp_; }
    void setAllowAllUp(bool on) { allowAllUp_ = on; }
    QString caption() const { return text(); }
    void setCaption(const QString &c) { setText(c); }
    // Buttons of one group index inside one parent act as radio buttons (0 = none).
    int groupIndex() const { return group_; }
    void setGroupIndex(int g);
    // Shows the button pressed without running its click.
    void setDown(bool down);
    bool isDown() const { return isChecked(); }

protected:
    void nextCheckState() override;

private:
    int group_ = 0;
    bool allowAllUp_ = false;
};

// The shape buttons of the forms. They take the input focus by Tab, not by a click (a
// click leaves the focus, and the check of the field that holds it, where it was), show
// it plainly (a frame in the highlight colour while the keyboard moves the focus), and
// Enter or Space presses the focused one.
class TShapeButton : public QPushButton {
    Q_OBJECT
    QM_TAG_PROPERTY
    Q_PROPERTY(int groupIndex READ groupIndex WRITE setGroupIndex)
    Q_PROPERTY(QString helpKeyword READ helpKeyword WRITE setHelpKeyword)
public:
    explicit TShapeButton(QWidget *parent = nullptr);
    QString caption() const { return text(); }
    void setCaption(const QString &c) { setText(c); }
    int groupIndex() const { return group_; }
    void setGroupIndex(int g);
    void setPressed(bool down);
    bool isPressed() const { return isChecked(); }
    QString helpKeyword() const { return helpKeyword_; }
    void setHelpKeyword(const QString &k) { helpKeyword_ = k; }

protected:
    void nextCheckState() override;
    void keyPressEvent(QKeyEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    int group_ = 0;
    QString helpKeyword_;
};

// A panel: a framed area with a caption and a colour; status lamps are panels.
class TPanel : public QFrame {
    Q_OBJECT
    QM_TAG_PROPERTY
    Q_PROPERTY(QString caption READ caption WRITE setCaption)
    Q_PROPERTY(QColor color READ color WRITE setColor)
public:
    explicit TPanel(QWidget *parent = nullptr);
    QString caption() const { return caption_; }
    void setCaption(const QString &c);
    QColor color() const { return color_; }
    void setColor(const QColor &c);
    // The caption in black or white, whichever stands out more from the panel's colour
    // (for panels whose colour tells a state, dark or light); otherwise in the palette's
    // text colour.
    void setCaptionContrast(bool on);
    bool captionContrast() const { return captionContrast_; }
    // Black or white, whichever has the higher contrast ratio against the fill.
    static QColor contrastingText(const QColor &fill);
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    QString caption_;
    QColor color_ = QColor(0xF0, 0xF0, 0xF0);
    bool captionContrast_ = false;
};

class TCheckBox : public QCheckBox {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    explicit TCheckBox(QWidget *parent = nullptr) : QCheckBox(parent) {}
};

class TRadioButton : public QRadioButton {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    explicit TRadioButton(QWidget *parent = nullptr) : QRadioButton(parent) {}
};

class TEdit : public QLineEdit {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    // A field holds one line: a CR or LF that reaches it (pasted, dropped or set) becomes
    // a blank, as the settings files store it.
    explicit TEdit(QWidget *parent = nullptr);
signals:
    void exited(); // focus left the field

protected:
    void focusOutEvent(QFocusEvent *e) override;
};

class TComboBox : public QComboBox {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    explicit TComboBox(QWidget *parent = nullptr) : QComboBox(parent) {}
signals:
    void droppedDown();

public:
    void showPopup() override;
};

class TTrackBar : public QSlider {
    Q_OBJECT
    QM_TAG_PROPERTY
    Q_PROPERTY(int selStart READ selStart WRITE setSelStart)
    Q_PROPERTY(int selEnd READ selEnd WRITE setSelEnd)
public:
    explicit TTrackBar(QWidget *parent = nullptr) : QSlider(Qt::Horizontal, parent) {}
    // A selection range, drawn as a bar along the groove (nothing when both ends meet).
    int selStart() const { return selStart_; }
    void setSelStart(int v);
    int selEnd() const { return selEnd_; }
    void setSelEnd(int v);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    int selStart_ = 0;
    int selEnd_ = 0;
};

// A page of a page control. Its caption is the tab's text.
class TTabSheet : public QWidget {
    Q_OBJECT
    QM_TAG_PROPERTY
    Q_PROPERTY(QString caption READ caption WRITE setCaption)
public:
    explicit TTabSheet(QWidget *parent = nullptr) : QWidget(parent) {}
    QString caption() const;
    void setCaption(const QString &c);
};

// A page control. While its tab bar is hidden (pages chosen by buttons, or a single
// page), it takes no focus: Tab would stop at the hidden bar and show nothing.
class TPageControl : public QTabWidget {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    explicit TPageControl(QWidget *parent = nullptr);
    TTabSheet *activePage() const { return qobject_cast<TTabSheet *>(currentWidget()); }
    void setActivePage(QWidget *page) { setCurrentWidget(page); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Qt::FocusPolicy ownFocus_;
    Qt::FocusPolicy barFocus_;
};

// A value-list editor: ordered name=value rows shown as a two-column table.
class TValueListEditor : public QTableWidget {
    Q_OBJECT
    QM_TAG_PROPERTY
public:
    explicit TValueListEditor(QWidget *parent = nullptr);
    qm::ValueList &list() { return list_; }
    const qm::ValueList &list() const { return list_; }
    QString value(const QString &key) const { return list_.value(key); }
    void setValue(const QString &key, const QString &v) { list_.setValue(key, v); }
    // Refreshes the table from the list (the list is the truth; the table only shows it).
    void refresh();

private:
    qm::ValueList list_;
};

// The mouse wheel over a slider, spin box or combo box that does not have the input
// focus goes on to the page under it (a scrolling page scrolls), and the control's value
// stays: turning the wheel to scroll a page changes nothing on it. A control that has
// the focus (clicked or tabbed into) takes the wheel as before, and the wheel no longer
// gives a control the focus. Installed once for the whole application; later calls do
// nothing.
void passWheelToPageWithoutFocus();

// Finds a descendant of root by object name without regard to case.
QObject *findByName(QObject *root, const QString &name);
template <typename T> T *findAs(QObject *root, const QString &name)
{
    return qobject_cast<T *>(findByName(root, name));
}

} // namespace platform
