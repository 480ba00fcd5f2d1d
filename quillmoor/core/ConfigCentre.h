#pragma once
// The configuration centre's own state: the way help pages and addresses are opened, the
// login that stands between the side bar's Setup button and the pages, and the guard that
// keeps the centre's page control on the pages its buttons choose.
//
// The centre's operations keep their names on the main form (SB_SetupClick,
// SB_loginClick, the help buttons, the launches, ...; ConfigCentre.cpp); this object holds
// what they share.
#include <QObject>
#include <QPointer>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <functional>

class TFormMain;
class QWidget;
namespace platform {
class TPageControl;
}

class ConfigCentre : public QObject {
    Q_OBJECT
public:
    explicit ConfigCentre(TFormMain &form);

    // Opens an address (a help page, a web or mail address). The desktop's default
    // handler unless another opener is set; a null opener restores the default.
    using UrlOpener = std::function<bool(const QUrl &)>;
    void setUrlOpener(UrlOpener opener);
    bool openUrl(const QUrl &url) const;

    // The installed help page of a topic, <program folder>/Help/<topic>.html.
    QString helpPage(const QString &topic) const;
    // Opens a topic's page as a file address; a page that is not installed, or that no
    // program could open, is reported in a message box. Without an opener set, the page
    // goes to the desktop's opener, and its failure is reported when it ends.
    void showHelp(const QString &topic);
    // The help topic of the system settings page with this index ("" outside 0..5).
    static QString systemPageTopic(int index);

    // Starts <program folder>/<name> with these arguments, detached, never through a
    // shell; false when it could not be started (a missing program among the reasons).
    bool launch(const QString &name, const QStringList &arguments) const;

    // While a login is asked for, the centre's page control shows only the login page
    // (or the empty page of the closed centre).
    bool loginPending() const { return loginPending_; }
    void setLoginPending(bool pending);

    // The centre's page control: its pages are chosen by the centre's buttons only (no
    // tab bar, no Ctrl+Tab), and never past a login that is asked for.
    void watchPages(platform::TPageControl *pages);
    // The password field: Enter released there logs in.
    void watchPasswordField(QWidget *field);
    // The centre's window, worked from the keyboard as a desktop dialog is: Tab goes
    // through the shown page's controls and ends at its buttons (Save, Close, Help, ...),
    // Enter presses the focused button, and Esc presses the page's Close or Cancel (the
    // log page's Close closes the centre).
    void watchWindow(QWidget *window);
    // The shown page's tab order: its controls in the order the page reads (its form's
    // tab chain), then its buttons (Save, Cancel or Close, Help).
    QList<QWidget *> tabOrder() const;
    // The control after (or before) `from` in that order, going round; null when the page
    // has none.
    QWidget *nextInTabOrder(QWidget *from, bool forward) const;
    // The log page's menu entry that takes the focus when the page is first shown.
    void setMenuEntry(QWidget *entry) { menuEntry_ = entry; }
    // The button that Esc presses on a page ("" for a page without one).
    static QString escapeButton(const QString &page);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void keepLoginPage();
    // A page was shown: the focus goes to its control that had it last, else to its
    // first control.
    void pageShown();
    void pressEscapeButton();
    // Hands a file to the desktop's opener and runs failed when it cannot open it.
    void openWatched(const QString &file, const std::function<void()> &failed);

    TFormMain &form_;
    UrlOpener opener_;
    QPointer<platform::TPageControl> pages_;
    QPointer<QWidget> passwordField_;
    QPointer<QWidget> window_;
    QPointer<QWidget> menuEntry_; // the log page's first focus
    QPointer<QWidget> shownPage_;
    QHash<QObject *, QPointer<QWidget>> lastFocus_; // per page, while the centre is open
    bool loginPending_ = false;
    bool enterDown_ = false; // Enter was pressed in the password field
};
