#pragma once
// The texts of the web server's pages: status and switch pages built from literals, the
// three camera views, and the two frame pages filled from their templates. Pure: what a
// page shows of the station is passed in.
#include <QByteArray>
#include <QSize>
#include <QString>
#include <functional>
#include <stdexcept>

#include "HttpRequest.h"

namespace qm::web {

// A template that cannot be read: the request gets 500.
struct TemplateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A template file read afresh, its lines joined by CR LF (each line ends with CR LF).
QString readTemplate(const QString &file);

enum class SensorShow { Off, Triggered, Normal };
enum class SwitchKind { Arm, Record, Ftp };

QString systemStatusPage(bool disarmed);
QString sensorPage(const QString &caption, SensorShow show);
// The path of a switch page ("/CamArmStatus", ...).
QString switchPath(SwitchKind kind);
QString switchPage(SwitchKind kind, int n, bool on);

// The tile layouts: any layout other than 4, 9 or 16 counts as 16.
int webLayoutCount(int layoutCount);
// Content of the camera view; pictureSize(n) is channel n's picture size (empty: none).
QString cameraView(const Params &params, int layoutCount, const std::function<QSize(int)> &pictureSize);
QString thumbnailView(const Params &params, int layoutCount);
QString singleCameraView(const Params &params, int n);
// The two frame pages from their templates.
QString cameraFrame(const QString &tmpl, const Params &params, int n, const QString &frameInterval,
                    const QString &title);
QString thumbnailFrame(const QString &tmpl, const Params &params, int n, const QString &frameInterval);

// The page template with every "$CONTENT" replaced.
QString pageFromTemplate(const QString &tmpl, const QString &content);

} // namespace qm::web
