// The configuration centre: its window, the login, the menu of the log page, help by
// topic, the about page and the launches of Annalis and the update program.
//
// The centre is the main form's page control PGC, shown in the container window
// FormSetup. Its pages are chosen by its buttons; while protection is on, every opening
// asks for the login first and no other page is shown until it has succeeded.
#include "ConfigCentre.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QSet>
#include <QTabBar>
#include <QTextEdit>
#include <QVBoxLayout>
#include <functional>

#include "BuildVersion.h"
#include "FormMain.h"
#include "Forms.h"
#include "SettingsFile.h"
#include "platform/ChildProcess.h"
#include "platform/Prompt.h"
#include "quillmoor/channels/TImage.h"
#include "ui_AboutPage.h"
#include "ui_LogPage.h"
#include "ui_LoginPage.h"

using platform::Prompt;
using platform::TEdit;
using platform::TLabel;
using platform::TPageControl;

namespace {

// Shows a page of a page control by its name.
void showPage(TPageControl *pages, const char *name)
{
    if (auto *page = platform::findAs<QWidget>(pages, QString::fromLatin1(name)))
        pages->setCurrentWidget(page);
}

bool isEnter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// The pages' keys: the button that Esc presses, and the buttons that end the page's tab
// order, in their order (after every other control of the page).
struct PageKeys {
    const char *page;
    const char *escape;
    const char *last[5];
};
const PageKeys PAGE_KEYS[] = {
    {"Tab_log", "SB_setup_close", {}},
    {"Tab_login", "SB_login_cancel", {"SB_login", "SB_login_cancel"}},
    {"Tab_sys", "SB_cancel", {"SB_save", "SB_cancel", "SB_sys_help"}},
    {"Tab_camset", "SB_camset_close", {"SB_camset_save", "SB_camset_close", "SB_cam_help"}},
    {"Tab_scheduler", "SB_sch_close", {"SB_sch_add", "SB_sch_update", "SB_sch_del", "SB_sch_close", "SB_sch_help"}},
    {"Tab_about", "SB_about_close", {"SB_about_close"}},
};

const PageKeys *keysOf(const QString &page)
{
    for (const PageKeys &k : PAGE_KEYS)
        if (page.compare(QLatin1String(k.page), Qt::CaseInsensitive) == 0)
            return &k;
    return nullptr;
}

// A control that takes the focus by Tab itself (not through a proxy).
bool tabStop(const QWidget *w) { return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy(); }

// A control that Tab can reach now.
bool takesTab(const QWidget *w, const QWidget *window) { return tabStop(w) && w->isEnabled() && w->isVisibleTo(window); }

} // namespace

// ---------------------------------------------------------------------------------------
// ConfigCentre

ConfigCentre::ConfigCentre(TFormMain &form) : QObject(&form), form_(form) {}

void ConfigCentre::setUrlOpener(UrlOpener opener) { opener_ = std::move(opener); }

bool ConfigCentre::openUrl(const QUrl &url) const
{
    return opener_ ? opener_(url) : QDesktopServices::openUrl(url);
}

QString ConfigCentre::helpPage(const QString &topic) const
{
    return form_.AppPath + QStringLiteral("Help/") + topic + QStringLiteral(".html");
}

void ConfigCentre::showHelp(const QString &topic)
{
    const QString page = helpPage(topic);
    if (!QFileInfo(page).isFile()) {
        Prompt::message(form_.LangText(QStringLiteral("msg_help_missing")) + page, QString(), Prompt::Warning);
        return;
    }
    const auto failed = [this, page] {
        Prompt::message(form_.LangText(QStringLiteral("msg_help_open_fail")) + page, QString(), Prompt::Warning);
    };
    if (opener_) {
        if (!opener_(QUrl::fromLocalFile(page)))
            failed();
        return;
    }
    openWatched(page, failed);
}

void ConfigCentre::openWatched(const QString &file, const std::function<void()> &failed)
{
    Prompt::openWithDesktop(file, failed, this);
}

QString ConfigCentre::systemPageTopic(int index)
{
    static const char *const topics[] = {"General", "Storage", "Remote", "Alarm", "Sensor", "Record"};
    if (index < 0 || index >= int(std::size(topics)))
        return {};
    return QString::fromLatin1(topics[index]);
}

bool ConfigCentre::launch(const QString &name, const QStringList &arguments) const
{
    const QString program = form_.AppPath + name;
    if (!QFileInfo(program).isFile())
        return false;
    return platform::startDetached(program, arguments, form_.AppPath);
}

void ConfigCentre::setLoginPending(bool pending)
{
    loginPending_ = pending;
    keepLoginPage();
}

void ConfigCentre::keepLoginPage()
{
    if (!loginPending_ || !pages_)
        return;
    const QString shown = pages_->currentWidget() ? pages_->currentWidget()->objectName() : QString();
    if (shown != QLatin1String("Tab_login") && shown != QLatin1String("Tab_blank"))
        showPage(pages_, "Tab_login");
}

void ConfigCentre::watchPages(TPageControl *pages)
{
    pages_ = pages;
    pages->tabBar()->hide();
    pages->installEventFilter(this);
    connect(pages, &QTabWidget::currentChanged, this, &ConfigCentre::keepLoginPage);
    connect(pages, &QTabWidget::currentChanged, this, &ConfigCentre::pageShown);
}

void ConfigCentre::watchPasswordField(QWidget *field)
{
    passwordField_ = field;
    field->installEventFilter(this);
}

void ConfigCentre::watchWindow(QWidget *window)
{
    if (window_ == window)
        return;
    if (window_)
        window_->removeEventFilter(this);
    window_ = window;
    window->installEventFilter(this);
    if (auto *setup = qobject_cast<TFormSetup *>(window))
        setup->setTabOrder([this](QWidget *from, bool forward) { return nextInTabOrder(from, forward); });
    pageShown();
}

QString ConfigCentre::escapeButton(const QString &page)
{
    const PageKeys *keys = keysOf(page);
    return keys ? QString::fromLatin1(keys->escape) : QString();
}

void ConfigCentre::pageShown()
{
    QWidget *page = pages_ ? pages_->currentWidget() : nullptr;
    // The control that had the focus on the page left (the toolkit has moved the focus
    // on already, somewhere of its own choosing).
    if (shownPage_ && shownPage_ != page) {
        QWidget *had = shownPage_->focusWidget();
        lastFocus_[shownPage_] = had && shownPage_->isAncestorOf(had) ? had : nullptr;
    }
    shownPage_ = page;
    // The centre put away: the next opening starts afresh.
    if (page && page->objectName() == QLatin1String("Tab_blank"))
        lastFocus_.clear();
    // Only in the centre's own window (the pages are built inside the main form).
    if (!page || !window_ || page->window() != window_)
        return;
    // The focus goes to the control of the page that had it last, else to the page's
    // first control (on the log page, the menu's first entry).
    QWidget *first = lastFocus_.value(page);
    if (first && !takesTab(first, window_))
        first = nullptr;
    if (!first && menuEntry_ && page->isAncestorOf(menuEntry_) && takesTab(menuEntry_, window_))
        first = menuEntry_;
    if (!first)
        first = nextInTabOrder(nullptr, true);
    if (first && first != window_->focusWidget()) {
        // Keys that moved here keep the focus shown (the frame of a keyboard's focus).
        const bool byKeys = window_->testAttribute(Qt::WA_KeyboardFocusChange);
        first->setFocus(byKeys ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
}

QList<QWidget *> ConfigCentre::tabOrder() const
{
    QWidget *page = pages_ ? pages_->currentWidget() : nullptr;
    if (!page)
        return {};
    QList<QWidget *> buttons;
    if (const PageKeys *keys = keysOf(page->objectName()))
        for (const char *name : keys->last)
            if (name)
                if (auto *b = platform::findAs<QWidget>(page, QString::fromLatin1(name)))
                    buttons << b;
    // The controls in the window's tab chain, which each page's form lays down in the
    // order the page reads (top to bottom, column by column where it stands in columns;
    // controls made or moved by code are put into place there too), then the page's
    // buttons. A page control's tabs come before the page they show.
    QList<QWidget *> order;
    QSet<const QWidget *> seen;
    const auto add = [&](QWidget *w) {
        QList<QWidget *> bars;
        for (QWidget *p = w->parentWidget(); p && p != page; p = p->parentWidget())
            if (auto *tabs = qobject_cast<QTabWidget *>(p))
                if (QWidget *bar = tabs->tabBar(); bar != w && tabStop(bar) && !seen.contains(bar))
                    bars.prepend(bar);
        for (QWidget *w2 : bars << w)
            if (!seen.contains(w2)) {
                seen.insert(w2);
                order << w2;
            }
    };
    for (QWidget *w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain())
        if (page->isAncestorOf(w) && tabStop(w) && !buttons.contains(w))
            add(w);
    return order + buttons;
}

QWidget *ConfigCentre::nextInTabOrder(QWidget *from, bool forward) const
{
    if (!window_)
        return nullptr;
    const QList<QWidget *> order = tabOrder();
    QList<QWidget *> reachable;
    for (QWidget *w : order)
        if (takesTab(w, window_))
            reachable << w;
    if (reachable.isEmpty())
        return nullptr;
    // The control that holds the focus (or the compound control it is part of).
    qsizetype at = -1;
    for (qsizetype i = 0; from && at < 0 && i < reachable.size(); ++i)
        if (reachable[i] == from || reachable[i]->isAncestorOf(from))
            at = i;
    if (at < 0)
        return forward ? reachable.first() : reachable.last();
    const qsizetype n = reachable.size();
    return reachable[(at + (forward ? 1 : n - 1)) % n];
}

void ConfigCentre::pressEscapeButton()
{
    if (!pages_ || !pages_->currentWidget())
        return;
    const QString name = escapeButton(pages_->currentWidget()->objectName());
    auto *button = name.isEmpty() ? nullptr : platform::findAs<QAbstractButton>(pages_->currentWidget(), name);
    // As a click on it: the page's own Close or Cancel, with all it does.
    if (button && button->isVisibleTo(pages_->window()) && button->isEnabled())
        button->click();
}

bool ConfigCentre::eventFilter(QObject *watched, QEvent *event)
{
    const bool press = event->type() == QEvent::KeyPress;
    const bool release = event->type() == QEvent::KeyRelease;
    if ((press || release) && watched == pages_) {
        // The page control's own keys (Ctrl+Tab, Ctrl+PageUp/Down) would leaf through
        // every page, past the login too.
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool leaf = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab ||
                          key->key() == Qt::Key_PageUp || key->key() == Qt::Key_PageDown;
        if (leaf && (key->modifiers() & Qt::ControlModifier))
            return true;
    } else if (press && watched == window_) {
        // Esc that no control of the page took for itself (an open list closes first).
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            if (!key->isAutoRepeat())
                pressEscapeButton();
            return true;
        }
    }
    if ((press || release) && watched == passwordField_) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (isEnter(key->key()) && !key->isAutoRepeat()) {
            // Only the release of an Enter pressed here counts: the release of the Enter
            // that closed a message box is not a new login.
            if (press) {
                enterDown_ = true;
            } else if (enterDown_) {
                enterDown_ = false;
                form_.E_login_passKeyUp(key->key());
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------
// The pages and their buttons

void TFormMain::buildCentrePages(QWidget *logPage, QWidget *loginPage, QWidget *aboutPage)
{
    centre_ = new ConfigCentre(*this);

    Ui::LogPage log;
    log.setupUi(logPage);
    RE_Log = log.RE_Log;
    QPalette p = RE_Log->palette();
    p.setColor(QPalette::Base, QColor(18, 18, 35));
    p.setColor(QPalette::Text, Qt::white);
    RE_Log->setPalette(p);
    log.ImgLogo->setPicture(productLogo().toImage());

    Ui::LoginPage login;
    login.setupUi(loginPage);
    centre_->watchPasswordField(login.E_login_pass);

    Ui::AboutPage about;
    about.setupUi(aboutPage);
    about.SText_version->setText(QStringLiteral(QM_VERSION_TEXT));

    centre_->watchPages(PGC);
    // The centre opens with the focus on its menu's first entry.
    centre_->setMenuEntry(log.SB_camset);
}

void TFormMain::connectCentre()
{
    auto bind = [this](const char *name, void (TFormMain::*handler)()) {
        if (auto *b = Find<QAbstractButton>(QString::fromLatin1(name)))
            connect(b, &QAbstractButton::clicked, this, handler);
    };
    bind("SB_Setup", &TFormMain::SB_SetupClick);
    bind("SB_sysset", &TFormMain::SB_syssetClick);
    bind("SB_scheduler", &TFormMain::SB_schedulerClick);
    bind("SB_log", &TFormMain::SB_logClick);
    bind("SB_about", &TFormMain::SB_aboutClick);
    bind("SB_help", &TFormMain::SB_helpClick);
    bind("SB_setup_close", &TFormMain::SB_setup_closeClick);
    bind("SB_update", &TFormMain::SB_updateClick);
    bind("SB_login", &TFormMain::SB_loginClick);
    bind("SB_login_cancel", &TFormMain::SB_login_cancelClick);
    bind("SB_about_close", &TFormMain::SB_cancelClick);
    bind("SB_sys_help", &TFormMain::SB_sys_helpClick);
    bind("SB_sch_help", &TFormMain::SB_sch_helpClick);
    if (auto *b = Find<QAbstractButton>(QStringLiteral("SB_cam_help")))
        connect(b, &QAbstractButton::clicked, this, [this, b] { SB_cam_helpClick(b); });
    bind("SB_camset", &TFormMain::SB_camsetClick);

    for (const char *name : {"L_URLhome", "L_URLsupport"})
        if (auto *label = Find<TLabel>(QString::fromLatin1(name)))
            connect(label, &TLabel::clicked, this, [this, label] { L_URLhomeClick(label); });
    if (auto *label = Find<TLabel>(QStringLiteral("L_URLemail")))
        connect(label, &TLabel::clicked, this, &TFormMain::L_URLemailClick);
}

TFormSetup *TFormMain::setupWindow()
{
    if (!FormSetup)
        FormSetup = new TFormSetup(this);
    return FormSetup;
}

// ---------------------------------------------------------------------------------------
// Opening and closing

void TFormMain::SB_SetupClick()
{
    SettingsBusy = true;
    const bool protectedCentre = System->value(QStringLiteral("CB_conf_pass")) == QLatin1String("True");
    centre_->setLoginPending(protectedCentre);
    showPage(PGC, protectedCentre ? "Tab_login" : "Tab_log");

    // The page control fills the centre's window.
    TFormSetup *window = setupWindow();
    if (PGC->parentWidget() != window) {
        auto *layout = qobject_cast<QVBoxLayout *>(window->layout());
        if (!layout) {
            layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        PGC->setParent(window);
        layout->addWidget(PGC);
    }
    PGC->show();
    centre_->watchWindow(window);

    if (System->value(QStringLiteral("CB_general_translucent")).isEmpty())
        System->setValue(QStringLiteral("CB_general_translucent"), QStringLiteral("True"));
    window->setAlphaBlend(SettingsFile::readBool(System->value(QStringLiteral("CB_general_translucent"))).value_or(false));

    QCoreApplication::processEvents();
    ShowCamsets(false);
    // Sized for its pages, centred on this window and kept inside the screen: it has no
    // title bar by which it could be moved. The pages' layouts first take in what
    // ShowCamsets hid.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->fitToScreen();
    window->show();
    window->raise();
    window->activateWindow();
    if (protectedCentre)
        if (auto *user = Find<TEdit>(QStringLiteral("E_login_user")))
            user->setFocus(Qt::OtherFocusReason);
    SettingsBusy = false;
}

void TFormMain::SB_setup_closeClick()
{
    ShowCamsets(false); // a camera left loaded on its page is closed as its Close does
    showPage(PGC, "Tab_blank");
    if (FormSetup)
        FormSetup->hide();
    QCoreApplication::processEvents();
}

// ---------------------------------------------------------------------------------------
// The login page

void TFormMain::SB_loginClick()
{
    auto *user = Find<TEdit>(QStringLiteral("E_login_user"));
    auto *pass = Find<TEdit>(QStringLiteral("E_login_pass"));
    if (!user || !pass)
        return;
    // Both compared exactly. Protection cannot be saved with an empty password any more,
    // but a settings file that holds one still opens with empty fields.
    const bool ok = pass->text() == System->value(QStringLiteral("E_pass1")) &&
                    user->text() == System->value(QStringLiteral("E_username"));
    user->clear();
    pass->clear();
    if (ok) {
        centre_->setLoginPending(false);
        showPage(PGC, "Tab_log");
        return;
    }
    // The settings password: the authorisation code of the remote doors plays no part.
    Prompt::message(LangText(QStringLiteral("msg_conf_login_fail")), QString(), Prompt::Error);
    SB_setup_closeClick();
}

void TFormMain::E_login_passKeyUp(int key)
{
    if (isEnter(key))
        SB_loginClick();
}

void TFormMain::SB_login_cancelClick()
{
    for (const char *name : {"E_login_user", "E_login_pass"})
        if (auto *field = Find<TEdit>(QString::fromLatin1(name)))
            field->clear();
    SB_setup_closeClick();
}

// ---------------------------------------------------------------------------------------
// Help

void TFormMain::SB_helpClick() { centre_->showHelp(QStringLiteral("ConfigurationCenter")); }

void TFormMain::SB_cam_helpClick(QObject *sender)
{
    const QString keyword = sender ? sender->property("helpKeyword").toString() : QString();
    centre_->showHelp(keyword.isEmpty() ? QStringLiteral("CameraSetup") : keyword);
}

void TFormMain::SB_sys_helpClick()
{
    const QString topic = ConfigCentre::systemPageTopic(PGC_sys ? PGC_sys->currentIndex() : -1);
    if (!topic.isEmpty())
        centre_->showHelp(topic);
}

void TFormMain::SB_sch_helpClick() { centre_->showHelp(QStringLiteral("Scheduler")); }

// ---------------------------------------------------------------------------------------
// About, addresses, launches

void TFormMain::SB_aboutClick() { showPage(PGC, "Tab_about"); }

void TFormMain::L_URLhomeClick(QObject *sender)
{
    const auto *label = qobject_cast<TLabel *>(sender);
    if (label && !label->text().trimmed().isEmpty())
        centre_->openUrl(QUrl(label->text().trimmed()));
}

void TFormMain::L_URLemailClick()
{
    const auto *label = Find<TLabel>(QStringLiteral("L_URLemail"));
    if (label && !label->text().trimmed().isEmpty())
        centre_->openUrl(QUrl(QStringLiteral("mailto:") + label->text().trimmed()));
}

void TFormMain::Image_LogoClick() { L_URLhomeClick(Find<TLabel>(QStringLiteral("L_URLhome"))); }

void TFormMain::TrayIcon1Click()
{
    show();
    raise();
    activateWindow();
}

void TFormMain::SB_logClick()
{
    // A second copy of Annalis ends by itself; a missing one is not reported.
    if (!centre_->launch(QStringLiteral("annalis"), {}))
        qWarning("the log viewer could not be started from %s", qPrintable(AppPath));
}

void TFormMain::SB_updateClick()
{
    // The update program is not part of the system: without one nothing happens.
    centre_->launch(QStringLiteral("updater"), {QStringLiteral("/checknow")});
}
