#pragma once
// The viewer on a copy of the installed program folder, with event-database rows of its
// own, and the ways a user drives it: clicks on buttons, calendar days, column titles
// and keys.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "FormMain.h"
#include "platform/Prompt.h"
#include "support/TestSupport.h"

// Readable texts in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace annalistest {

// A program folder with the installed event database (its tables and indexes, no rows)
// and, unless told otherwise, the installed language files.
inline QString makeProgramFolder(const QTemporaryDir &tmp, bool withLanguage = true)
{
    const QString app = tmp.path() + "/app/";
    const QString installed = QStringLiteral(QM_TEST_APPDIR);
    QDir().mkpath(app);
    EXPECT_TRUE(QFile::copy(installed + "/Log.abs", app + "Log.abs"));
    QFile::setPermissions(app + "Log.abs", QFile::ReadOwner | QFile::WriteOwner);
    if (withLanguage) {
        EXPECT_TRUE(testsupport::copyTree(installed + "/Lang", app + "Lang"));
    }
    return app;
}

// Rows written as Quillmoor writes them; the time code sets Time too.
inline QString storedTimeOf(const QString &code)
{
    return QDateTime::fromString(code, QStringLiteral("yyyyMMddHHmmss")).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
inline void addCamera(qm::EventDb &db, const QString &code, const QString &camera, const QString &type)
{
    db.exec(QStringLiteral("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (?, ?, ?, ?, ?)"),
            {storedTimeOf(code), code, camera, type, "/store/video/V" + camera + "_" + code + ".avi"});
}
inline void addSystem(qm::EventDb &db, const QString &code, int grade, const QString &msg)
{
    db.exec(QStringLiteral("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?, ?, ?, ?)"), {grade, storedTimeOf(code), msg, code});
}
inline void addSensor(qm::EventDb &db, const QString &code, const QString &sid, const QString &name, const QString &remarks)
{
    db.exec(QStringLiteral("INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES (?, ?, ?, ?, ?)"),
            {storedTimeOf(code), code, sid, name, remarks});
}

// The fixture's rows: cameras "1", "3" and "10", every type (an "R" too), grades 0..5
// and one outside, messages with ', % and _, and day bounds around 29 April 2024.
inline void addFixtureRows(const QString &dbPath)
{
    qm::EventDb db;
    db.open(dbPath);
    addCamera(db, "20240215090000", "3", "M");
    addCamera(db, "20240401090000", "2", "M");
    addCamera(db, "20240428100000", "1", "M");
    addCamera(db, "20240428235959", "10", "P");
    addCamera(db, "20240429000000", "3", "M");
    addCamera(db, "20240429120000", "3", "P");
    addCamera(db, "20240429235959", "1", "R");
    addCamera(db, "20240430000000", "10", "M");
    addCamera(db, "20240430083000", "3", "P");
    addCamera(db, "20240430090000", "1", "P");
    addSystem(db, "20240301080000", 3, "*** disk check done");
    addSystem(db, "20240428080000", 0, "- system up");
    addSystem(db, "20240428090000", 1, "* channel 1 started");
    addSystem(db, "20240429100000", 2, "** can't connect to the camera");
    addSystem(db, "20240429110000", 3, "*** storage 95% full");
    addSystem(db, "20240429120000", 9, "odd grade");
    addSystem(db, "20240430070000", 4, "**** file_name.avi missing");
    addSystem(db, "20240430080000", 5, "***** motion alarm on camera 3");
    addSystem(db, "20240430090000", 0, "- a plain line");
    addSensor(db, "20240428070000", "0", "Door", "opened");
    addSensor(db, "20240429070000", "1", "Window", "closed");
    addSensor(db, "20240429235959", "0", "Door", "closed");
    addSensor(db, "20240430000000", "7", "Gate", "opened");
    addSensor(db, "20240430010000", "0", "Door", "opened");
}

// Every row of a page (read to its end) as "TimeCode" texts, in the order shown.
inline QStringList shownCodes(annalis::LogModel *m)
{
    while (m->canFetchMore({}))
        m->fetchMore({});
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r)
        out << m->value(r, QStringLiteral("TimeCode")).toString();
    return out;
}

inline QStringList titles(annalis::LogModel *m)
{
    QStringList out;
    for (int c = 0; c < m->columnCount(); ++c)
        out << m->title(c);
    return out;
}

// The viewer window on a program folder, shown, with its start step done.
struct Viewer {
    explicit Viewer(const QString &appPath, const QDate &today = QDate(2024, 4, 30))
    {
        day = std::make_shared<QDate>(today);
        auto d = day;
        form = std::make_unique<annalis::TFormMain>(appPath, [d] { return *d; });
        QObject::connect(form.get(), &annalis::TFormMain::startFinished, [this] { done = true; });
        form->show();
        started = testsupport::waitFor([&] { return done; }, 15000);
    }
    ~Viewer()
    {
        if (form)
            form->close();
    }

    template <typename W> W *find(const QString &name) const
    {
        W *w = form->Find<W>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    void click(const QString &button) { QTest::mouseClick(find<QAbstractButton>(button), Qt::LeftButton); }
    // A click on a calendar day; with shift it extends the selection.
    void clickDay(const QDate &d, Qt::KeyboardModifiers mods = {})
    {
        auto *cal = form->calendar();
        while (cal->dayRect(d).isEmpty() && cal->shownMonth() > d)
            QTest::mouseClick(cal, Qt::LeftButton, {}, cal->previousButtonRect().center());
        while (cal->dayRect(d).isEmpty() && cal->shownMonth() < d)
            QTest::mouseClick(cal, Qt::LeftButton, {}, cal->nextButtonRect().center());
        QTest::mouseClick(cal, Qt::LeftButton, mods, cal->dayRect(d).center());
    }
    void range(const QDate &from, const QDate &to)
    {
        clickDay(from);
        clickDay(to, Qt::ShiftModifier);
    }
    void clickTitle(annalis::TDBGrid *grid, int column)
    {
        QTest::mouseClick(grid->horizontalHeader()->viewport(), Qt::LeftButton, {}, grid->titleRect(column).center());
    }
    // Picks a combo box's item with the arrow keys, as a user can on a closed box.
    void choose(const QString &combo, int item)
    {
        auto *box = find<QComboBox>(combo);
        box->setFocus();
        while (box->currentIndex() < item)
            QTest::keyClick(box, Qt::Key_Down);
        while (box->currentIndex() > item)
            QTest::keyClick(box, Qt::Key_Up);
    }
    void search(const QString &text)
    {
        auto *edit = find<QLineEdit>(QStringLiteral("E_sys_find"));
        edit->clear();
        if (!text.isEmpty())
            QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    void menu(const QString &item)
    {
        QAction *a = form->action(item);
        ASSERT_NE(a, nullptr) << item.toStdString();
        a->trigger();
    }

    std::shared_ptr<QDate> day;
    std::unique_ptr<annalis::TFormMain> form;
    bool done = false;
    bool started = false;
};

// Collects the prompts shown while it lives.
struct Prompts {
    Prompts()
    {
        platform::Prompt::setObserver([this](const QString &text, QMessageBox::StandardButton) { seen << text; });
    }
    ~Prompts() { platform::Prompt::setObserver({}); }
    QStringList seen;
};

} // namespace annalistest
