// The port layer: the port file's bounds, choosing the parallel-port device by its base
// address, and the port test of the settings page.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include "station/Sensors.h"
#include "core/FormMain.h"
#include "eventlog/EventLogTestSupport.h"
#include "platform/Prompt.h"
#include "platform/Widgets.h"
#include "platform/port/PortIo.h"
#include "support/TestSupport.h"

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(PortIo, FileBoundsNeverExtendTheFile)
{
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/port";
    writeFile(file, QByteArray(891, '\0')); // 0x378 .. 0x37A
    qputenv("QUILLMOOR_PORT_FILE", file.toLocal8Bit());
    platform::PortIo port;
    QString error;
    ASSERT_TRUE(port.open(0x378, &error)) << error.toStdString();
    EXPECT_TRUE(port.write(0x37A, 255, &error));
    EXPECT_EQ(port.read(0x37A, &error), std::optional<std::uint8_t>(255));
    EXPECT_FALSE(port.write(0x37B, 1, &error));
    EXPECT_FALSE(port.read(0x37B, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(QFileInfo(file).size(), 891);
    qunsetenv("QUILLMOOR_PORT_FILE");
}

TEST(PortIo, ChoosesTheParallelPortByItsBaseAddress)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/parport";
    QDir().mkpath(dir + "/parport0");
    QDir().mkpath(dir + "/parport1");
    QDir().mkpath(dir + "/parport2");
    writeFile(dir + "/parport0/base-addr", "632\t1656\n");
    writeFile(dir + "/parport2/base-addr", "888\t1912\n");
    QString error;
    EXPECT_EQ(platform::PortIo::findParport(dir, 0x378, &error), 2);
    EXPECT_EQ(platform::PortIo::findParport(dir, 0x3BC, &error), -1);
    EXPECT_TRUE(error.contains("no parallel port at address 0x3bc")) << error.toStdString();
    writeFile(dir + "/parport2/base-addr", "632\t1656\n");
    EXPECT_EQ(platform::PortIo::findParport(dir, 0x378, &error), -1);
    EXPECT_EQ(platform::PortIo::findParport(tmp.path() + "/none", 0x378, &error), -1);
    EXPECT_TRUE(error.contains("no parallel port device")) << error.toStdString();
}

TEST(PortTest, AddressesAndPortFiles)
{
    testsupport::isolateNamespace("porttest");
    QTemporaryDir tmp;
    const QString app = eventlogtest::copyProgramFolder(tmp);
    const QString file = tmp.path() + "/port";
    qputenv("QUILLMOOR_PORT_FILE", file.toLocal8Bit());
    TFormMain form(app);
    form.Find<QTimer>("T_Sensor")->stop();
    QStringList shown;
    platform::Prompt::setObserver([&shown](const QString &text, QMessageBox::StandardButton) { shown << text; });

    struct Case {
        const char *name;
        QString address;
        int fileSize;
        char dataByte;
        bool ticked;
        int lpt; // LptAddress after the test
    } cases[] = {
        {"good file", "0x378", 891, 0x55, true, 0x378},
        {"good file, decimal", "888", 891, 0, true, 888},
        {"no number", "0xZZ", 891, 0, false, 0x100},
        {"a typo", "0x37G", 891, 0, false, 0x100},
        {"past the end", "$3BC", 891, 0, false, 0x3BC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes(c.fileSize, '\0');
        bytes[0x378] = c.dataByte; // the test writes 0 there before reading
        writeFile(file, bytes);
        form.LptAddress = 0x100;
        form.System->setValue("E_ParallelPortAddr", "0x378");
        shown.clear();
        auto *edit = form.Find<platform::TEdit>("E_ParallelPortAddr");
        auto *box = form.Find<platform::TCheckBox>("CB_input_parallel");
        box->setChecked(false);
        edit->setText(c.address);
        box->click();
        EXPECT_EQ(box->isChecked(), c.ticked);
        EXPECT_EQ(shown.contains(form.LangText("msg_invalid_portaddr")), !c.ticked);
        EXPECT_EQ(form.LptAddress, c.lpt);
        EXPECT_EQ(edit->text(), c.address);
        EXPECT_EQ(form.System->value("E_ParallelPortAddr"), "0x378");
        EXPECT_EQ(QFileInfo(file).size(), c.fileSize);
        // The message box is the whole report: the log's port line is the sensor tick's.
        EXPECT_FALSE(form.logView()->toPlainText().contains(form.LangText("log_lpt_err")));
    }
    platform::Prompt::setObserver({});
    qunsetenv("QUILLMOOR_PORT_FILE");
}
