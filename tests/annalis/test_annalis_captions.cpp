// The shipped language files against the viewer's designed texts: every caption, combo
// box item, menu entry and column title the window was designed with still has a text
// after the language pass of each shipped language file.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "AnnalisTestSupport.h"
#include "support/Captions.h"

namespace {

// The texts of the viewer's windows on a program folder whose active language file is
// languageFile (none when empty).
captions::Texts viewerTexts(const QString &languageFile)
{
    QTemporaryDir tmp;
    const QString app = annalistest::makeProgramFolder(tmp, false);
    if (!languageFile.isEmpty()) {
        QDir().mkpath(app + "Lang");
        EXPECT_TRUE(QFile::copy(languageFile, app + "Lang/default.lan"));
    }
    annalis::TFormMain form(app, [] { return QDate(2024, 4, 30); });
    annalis::TFormAbout about(&form);
    return captions::collect({&form, &about});
}

TEST(ViewerLanguages, NoDesignedTextIsLeftEmpty)
{
    testsupport::isolateNamespace("annalis-captions");
    const captions::Texts designed = viewerTexts(QString());
    for (const char *place : {"SB_camLog", "Tab_camLog", "CB_QuickView item 1", "DBGrid_Sys column 2", "CameraLog (menu item)"})
        EXPECT_TRUE(designed.contains(place)) << place;

    const QDir lang(QStringLiteral(QM_TEST_APPDIR) + "/Lang");
    const QStringList files = lang.entryList({"*.lan", "*.LAN"}, QDir::Files, QDir::Name);
    ASSERT_TRUE(files.contains("default.lan"));
    for (const QString &file : files) {
        const QStringList lost = captions::lost(designed, viewerTexts(lang.filePath(file)));
        EXPECT_TRUE(lost.isEmpty()) << file.toStdString() << " leaves " << lost.size()
                                    << " places without their text:\n  " << lost.join("\n  ").toStdString();
    }
}

// Every text of the About box is shown whole: none runs past its label's edges.
TEST(ViewerLanguages, AboutBoxTextsAreWhole)
{
    testsupport::isolateNamespace("annalis-about");
    QTemporaryDir tmp;
    const QString app = annalistest::makeProgramFolder(tmp, true);
    annalis::TFormMain form(app, [] { return QDate(2024, 4, 30); });
    annalis::TFormAbout about(&form);
    const auto labels = about.findChildren<QLabel *>();
    ASSERT_GE(labels.size(), 3);
    for (const QLabel *label : labels) {
        SCOPED_TRACE(qPrintable(label->objectName()));
        ASSERT_FALSE(label->text().isEmpty());
        const QRect room = label->contentsRect();
        const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
        const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
        EXPECT_TRUE(room.contains(needed)) << needed.width() << "x" << needed.height() << " in " << room.width() << "x"
                                           << room.height();
        EXPECT_TRUE(about.rect().contains(label->geometry()));
    }
}

} // namespace
