#pragma once
// The parallel-port sensors and the master arm input: the port, the 500 ms sensor tick
// (T_Sensor), the sensor alarms and their return to normal, and the option boxes of the
// sensor settings. The sensor state is the colour of the panels P_sen<d> / P_MapSen<d>;
// the master state is the colour of the master panel P_arm (red = system disarmed).
#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/port/PortIo.h"

class TFormMain;
class QTimer;
namespace platform {
class TPanel;
}

class Sensors : public QObject {
    Q_OBJECT
public:
    // tick: the form's T_Sensor, started here and never stopped.
    Sensors(TFormMain *form, QTimer *tick);
    ~Sensors() override;

    // The level of one bit of a port: the control register of the configured base gets
    // 255 first (data lines as inputs). Nothing (and the reason) when the port fails.
    std::optional<bool> GetPin(int port, int bit, QString *error = nullptr);
    void T_SensorTimer();
    void SensorAlarm(int d);
    void SensorNormal(int d);

    // Option boxes of the settings pages; each also runs when its box changes state.
    void CB_input_parallelClick();
    void CB_sen0Click(QObject *sender);
    void CB_sen0_1Click(QObject *sender);
    void CB_SenCamClick(int d);
    void CB_SenProgClick(int d);
    void CB_motion_launchClick();
    void CB_motion_launch_fileClick();

    // The channel sensor d records on (CBox_SenCam<d>), or -1 when it names none.
    int linkedChannel(int d) const;
    // A command line as a program and its arguments: words split at blanks, double
    // quotes grouping.
    static QStringList commandWords(const QString &commandLine);
    platform::PortIo &port() { return port_; }

private:
    QString setting(const QString &key) const;
    platform::TPanel *panel(const QString &name) const;
    void setSensorColour(int d, const QColor &c);
    bool ensurePort(QString *error);
    void portFailed(const QString &reason);
    void launch(const QString &commandLine);
    void queueClip(const QString &clip, const QString &folder, const QString &limitKey,
                   const QString &oversizeKey, const QString &cacheError);
    void connectOptionBoxes();

    TFormMain *f_;
    QTimer *tick_;
    platform::PortIo port_;
    bool failing_ = false; // reads fail; said once until a good read
    QString lostPort_;     // the device that went away; its return is said once
};
