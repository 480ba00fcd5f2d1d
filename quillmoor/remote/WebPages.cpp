/*
 * Builds the HTML of the remote web pages as QString values. Status, sensor and switch pages are
 * put together from literal markup, and their "$NAME" placeholders are replaced afterwards. The
 * camera, thumbnail and single-camera views place one absolutely positioned iframe tile per
 * channel, and the two frame pages are filled from template text that readTemplate supplies. Sizes
 * come from request parameters through Params::number, with a default for each, and are held in
 * qint64. Captions and titles go through htmlText and are inserted after the other placeholders
 * are replaced. No function keeps state between calls.
 */
#include "WebPages.h"

#include <QFile>
#include <cmath>

namespace qm::web {

namespace {

// The opening that every literal page shares: a doctype, a Latin-1 charset and meta tags asking
// the browser not to cache, so that a reload fetches the current state. HEAD is left open so the
// page can add to it.
const QString Head = QStringLiteral(
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><HTML><HEAD><meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=ISO-8859-1\"><meta http-equiv=\"expires\" content=\"0\"><meta http-equiv=\"Pragma\" "
    "content=\"no-cache\"><meta http-equiv=\"Cache-Control\" content=\"no-cache\">");

// Closes HEAD and opens BODY after a script that reloads the page after 15000 ms. Status and
// sensor pages use it, while switch pages carry their own 10000 ms redirect instead.
const QString ReloadScript = QStringLiteral(
    "<script language=\"JavaScript\">if (document.images) setTimeout('location.reload(true)',15000); // forces a "
    "reload from the serverelse setTimeout('location.href = location.href',15000);  // just reloads the "
    "page</script></HEAD><BODY>");

// Every status page ends with LF CR after its markup.
const QString PageEnd = QStringLiteral("\n\r");

// Gives the decimal text of a value; int arguments widen to qint64, so the 64-bit sizes and the
// channel numbers share one helper.
QString num(qint64 v)
{
    return QString::number(v);
}

// The 32-bit ratio of a picture's sides; 1.333333 without a picture.
float ratioOf(QSize size)
{
    // A zero height would divide by zero, so it falls back to 4:3. For example, 704x576 gives
    // about 1.2222 and 640x480 gives 1.333333.
    if (size.height() == 0)
        return 1.333333f;
    return float(size.width()) / float(size.height());
}

// One black div "DIVcam<n>" holding an iframe of the same size, whose source is frame + n with the
// size passed as w and h. For example, tile(3, 2, 2, 319, 258, "/cframe_") gives src
// "/cframe_3?w=319&h=258".
QString tile(int n, qint64 left, qint64 top, qint64 w, qint64 h, const QString &frame)
{
    return QStringLiteral("<div id=\"DIVcam") + num(n) + QStringLiteral("\" name=\"DIVcam") + num(n) +
           QStringLiteral("\" style=\"position:absolute; left:") + num(left) + QStringLiteral("px; top:") + num(top) +
           QStringLiteral("px; width:") + num(w) + QStringLiteral("px; height:") + num(h) +
           QStringLiteral("px; background-color:#000000; z-index:1\"><iframe src=\"") + frame + num(n) +
           QStringLiteral("?w=") + num(w) + QStringLiteral("&h=") + num(h) + QStringLiteral("\" width=\"") + num(w) +
           QStringLiteral("\" height=\"") + num(h) +
           QStringLiteral("\" scrolling=\"no\"  frameborder=\"0\" style=\"border:1px solid #585858\"></iframe></div>");
}

// A 40x18 transparent iframe on "/" + name + n (for example "/CamArmStatus5"), followed by a
// non-breaking space; cameraFrame puts three of these in a row.
QString switchFrame(const QString &name, int n)
{
    return QStringLiteral("<iframe id=\"") + name + num(n) + QStringLiteral("\" src=\"/") + name + num(n) +
           QStringLiteral("\" ALLOWTRANSPARENCY=\"true\" width=\"40\" height=\"18\" scrolling=\"no\"  frameborder=\"0\" "
                          "style=\"border:0px solid #585858\"></iframe>&nbsp;");
}

} // namespace

// Reads the whole file and normalises every line end to CR LF, so both LF and CR LF files give the
// same text.
QString readTemplate(const QString &file)
{
    QFile f(file);
    // Failures are reported by throwing TemplateError rather than by returning an empty page, so
    // callers must catch it.
    if (!f.open(QIODevice::ReadOnly))
        throw TemplateError("cannot read " + file.toStdString() + ": " + f.errorString().toStdString());
    QByteArray data = f.readAll();
    // readAll can stop short on a read error; it is checked here so that a truncated template is
    // never used.
    if (f.error() != QFileDevice::NoError)
        throw TemplateError("cannot read " + file.toStdString());
    // Splitting "a\nb\n" gives "a", "b", "". Dropping the empty last piece keeps an extra CR LF
    // off the end, while a file without a final newline still gets one. An empty file gives empty
    // text.
    QList<QByteArray> lines = data.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QByteArray out;
    // Each line grows by at most one byte, because LF becomes CR LF.
    out.reserve(data.size() + lines.size());
    for (QByteArray &line : lines) {
        // A line that already ends in CR loses it, so that it does not end up as CR CR LF.
        if (line.endsWith('\r'))
            line.chop(1);
        out += line + "\r\n";
    }
    // The bytes are read as Latin-1, one character per byte, which matches the charset that Head
    // declares.
    return QString::fromLatin1(out);
}

QString systemStatusPage(bool disarmed)
{
    QString page = Head + ReloadScript +
                   QStringLiteral("<div id=\"led_status\" style=\"position:absolute; left:0px; top:0px; width:44px; "
                                  "height:15px; z-index:0\"><img src=\"$STATUS\" left=\"0\" top=\"0\" width=\"50\" "
                                  "height=\"15\" border=\"0\" name=\"Image_led_armed\"></div></BODY></HTML>");
    // The whole page is a single LED image, led_disarmed.gif or led_armed.gif.
    page.replace(QLatin1String("$STATUS"), disarmed ? QLatin1String("led_disarmed.gif") : QLatin1String("led_armed.gif"));
    return page + PageEnd;
}

QString sensorPage(const QString &caption, SensorShow show)
{
    QString page = Head + ReloadScript +
                   QStringLiteral("<div id=\"led_status\" align=\"CENTER\" style=\"position:absolute; left:0px; top:0px; "
                                  "width:50px; height:15px; background-color:$BCOLOR; z-index:0\"><FONT size=1 "
                                  "color=$FCOLOR face=\"Arial\">");
    // The colours are: Off shows dark grey on dark green, Triggered shows white on red, and any
    // other value (Normal) shows black on green.
    const char *back = show == SensorShow::Off ? "#005500" : show == SensorShow::Triggered ? "#FF0000" : "#00FF00";
    const char *fore = show == SensorShow::Off ? "#222222" : show == SensorShow::Triggered ? "#FFFFFF" : "#000000";
    page.replace(QLatin1String("$BCOLOR"), QLatin1String(back));
    page.replace(QLatin1String("$FCOLOR"), QLatin1String(fore));
    // The caption is added after the colours, so a "$" in a sensor's name stays as it is.
    return page + htmlText(caption) + QStringLiteral("</FONT></div></BODY></HTML>") + PageEnd;
}

QString switchPath(SwitchKind kind)
{
    // Each of the three enum values returns a path; the empty text after the switch is reached
    // only by a value outside the enum.
    switch (kind) {
    case SwitchKind::Arm: return QStringLiteral("/CamArmStatus");
    case SwitchKind::Record: return QStringLiteral("/CamRecStatus");
    case SwitchKind::Ftp: return QStringLiteral("/CamFtpStatus");
    }
    return QString();
}

QString switchPage(SwitchKind kind, int n, bool on)
{
    const QString path = switchPath(kind);
    // Arm shows blue and "ARM", Record shows red and "REC", and anything else is treated as Ftp,
    // showing green and "FTP". When off, every kind shows grey #808080.
    const char *label = kind == SwitchKind::Arm ? "ARM" : kind == SwitchKind::Record ? "REC" : "FTP";
    const char *onColour = kind == SwitchKind::Arm ? "#0000FF" : kind == SwitchKind::Record ? "#FF0000" : "#00FF00";
    // The page reloads itself after 10000 ms by setting location.href to its own path plus n.
    QString page = Head + QStringLiteral("<script language=\"JavaScript\">setTimeout(\"location.href = '") + path +
                   num(n) +
                   QStringLiteral("'\",10000);  // just reloads the page</script><style type=\"text/css\"><!--.style1 "
                                  "{color: $FCOLOR}--></style></HEAD><BODY STYLE=\"background-color:transparent\" "
                                  "link=\"#FFFFFF\" vlink=\"#FFFFFF\" ><div class=\"style1\" id=\"led_status\" "
                                  "align=\"CENTER\" style=\"position:absolute; left:0px; top:1px; width:40px; "
                                  "height:14px; background-color:$BCOLOR; font-size:8pt; font-family: Arial, Helvetica, "
                                  "sans-serif; z-index:0\"><a href=\"$LINK\">") +
                   QLatin1String(label) + QStringLiteral("</a></div></BODY></HTML>");
    page.replace(QLatin1String("$BCOLOR"), on ? QLatin1String(onColour) : QLatin1String("#808080"));
    page.replace(QLatin1String("$FCOLOR"), on ? QLatin1String("#FFFFFF") : QLatin1String("#EAEAEA"));
    // The label links back to the same path with ACT=0 when on and ACT=1 when off. For example,
    // Record on channel 2 while on gives "/CamRecStatus2?ACT=0".
    page.replace(QLatin1String("$LINK"), path + num(n) + (on ? QLatin1String("?ACT=0") : QLatin1String("?ACT=1")));
    return page + PageEnd;
}

int webLayoutCount(int layoutCount)
{
    // Only 4, 9 and 16 are kept, so the views can rely on a square layout of 2, 3 or 4 columns.
    return layoutCount == 4 || layoutCount == 9 || layoutCount == 16 ? layoutCount : 16;
}

// Builds the selection form, then one tile per shown channel, inside a black layer that starts at
// 51px from the left.
QString cameraView(const Params &params, int layoutCount, const std::function<QSize(int)> &pictureSize)
{
    QString c = QStringLiteral(
        "<div id=\"LayerViewAllCam\" style=\"position:absolute; left:54px; top:0px; width:96%; height:25px; "
        "background-color:#222244; z-index:0\"><span style=\"font-family: Verdana; font-size: 12px; color: rgb(158, "
        "158, 158);\"><FORM method=\"get\" action=\"/viewcameras\" name=\"ViewCam\">View Camera(s): ");
    // A channel counts as ticked only when its "c<n>" parameter is exactly "on", which is what a
    // checked box sends.
    auto ticked = [&params](int n) { return params.value(QStringLiteral("c") + num(n)) == QLatin1String("on"); };
    // The form always lists boxes 0 to 15, whatever the layout count.
    for (int n = 0; n < 16; ++n)
        c += QStringLiteral("<label><input type=\"checkbox\" name=\"c") + num(n) + QStringLiteral("\" id=\"c") + num(n) +
             QStringLiteral("\" ") + (ticked(n) ? QStringLiteral("checked") : QString()) + QStringLiteral("/>") + num(n) +
             QStringLiteral("</label>");
    c += QStringLiteral("<input type=\"checkbox\" value=\"on\" name=\"allbox\" onclick=\"checkAll();\"/> "
                        "ALL&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Picture Size:&nbsp;");
    const QString hText = params.value(QStringLiteral("h"));
    const QString sizes[] = {QStringLiteral("240"), QStringLiteral("300"), QStringLiteral("480"), QStringLiteral("600")};
    const char *names[] = {"small", "standard", "medium", "large"};
    // The h value's option is marked selected when it is one of the four sizes; otherwise
    // "standard" (300) is marked, even though the tiles then use h, which defaults to 240.
    const bool known = std::find(std::begin(sizes), std::end(sizes), hText) != std::end(sizes);
    c += QStringLiteral("<select size=\"1\" name=\"h\">");
    for (int i = 0; i < 4; ++i) {
        const bool selected = known ? hText == sizes[i] : i == 1;
        c += QStringLiteral("<option ") + (selected ? QStringLiteral("selected=\"selected\"") : QString()) +
             QStringLiteral("value=\"") + sizes[i] + QStringLiteral("\">") + QLatin1String(names[i]) +
             QStringLiteral("</option>");
    }
    c += QStringLiteral("</select>");
    c += QStringLiteral("&nbsp;&nbsp;&nbsp;<input type=\"submit\" name=\"selected\" id=\"cam\" "
                        "value=\"view\"/></FORM></span></div><div id=\"LayerViewAllCam\" style=\"position:absolute; "
                        "left:51px; top:27px; width:96%; height:100%; background-color:#000000; z-index:0\">");

    // Sizes in 64 bits: h may be any 32-bit number.
    const qint64 h = params.number(QStringLiteral("h"), 240);
    // Each tile is 18 px taller than its picture, and cameraFrame takes the same 18 px back off
    // for $PIXh.
    const qint64 H = h + 18;
    // Unticked channels are skipped only after the form's view button sent selected=view; before
    // that, every channel is shown.
    const bool submitted = params.value(QStringLiteral("selected")) == QLatin1String("view");
    qint64 left = 2, top = 2;
    const int count = webLayoutCount(layoutCount);
    for (int n = 0; n < count; ++n) {
        if (submitted && !ticked(n))
            continue;
        const float r = ratioOf(pictureSize(n));
        // The width is h times the picture's ratio, truncated. For example, h=240 at 1.333333f
        // gives 319.9999…, so W=319.
        const qint64 W = qint64(std::trunc(double(h) * double(r)));
        // A tile that would pass x=1024 starts a new row at left 2, one tile height plus 6 lower.
        // With W=319 and H=258, tiles sit at left 2, 327 and 652; the next would reach 1296, so it
        // moves to top 266.
        if (left + W > 1024) {
            left = 2;
            top = top + H + 6;
        }
        c += tile(n, left, top, W, H, QStringLiteral("/cframe_"));
        left = left + W + 6;
    }
    return c + QStringLiteral("</div>");
}

QString thumbnailView(const Params &params, int layoutCount)
{
    const qint64 w = params.number(QStringLiteral("w"), 480);
    const int count = webLayoutCount(layoutCount);
    // k is the column count, the square root of the layout count. T is the tile width from w minus
    // 50, and TH is 3/4 of T, all with integer division. For example, w=480 with 9 tiles gives
    // usable 430, T 143 and TH 107.
    const qint64 k = count == 4 ? 2 : count == 9 ? 3 : 4;
    const qint64 usable = w - 50;
    const qint64 T = usable / k;
    const qint64 TH = (T * 3) / 4;
    QString c = QStringLiteral("<div id=\"LayerViewAllCamThumb\" style=\"position:absolute; left:51px; top:0px; width:") +
                num(usable) + QStringLiteral("px; height:100%; background-color:#000000; z-index:0\">");
    qint64 left = 0, top = 0;
    for (int n = 0; n < count; ++n) {
        // With T 143 and usable 430, the third tile ends at 429 and fits; the fourth would reach
        // 572, so it wraps to the next row at left 0.
        if (left + T > usable) {
            left = 0;
            top = top + TH;
        }
        c += tile(n, left, top, T, TH, QStringLiteral("/tframe_"));
        left = left + T;
    }
    return c + QStringLiteral("</div>");
}

QString singleCameraView(const Params &params, int n)
{
    const qint64 w = params.number(QStringLiteral("w"), 480);
    const qint64 h = params.number(QStringLiteral("h"), 320);
    // The picture area is the window width less 50, the same width the thumbnail layer uses. For
    // example, w=480 and h=320 give a 430x320 frame.
    const QString inner = num(w - 50);
    // The icon links back to the thumbnail view at the same w, so returning keeps the width.
    return QStringLiteral("<div id=\"view\" style=\"position:absolute; left:12px; top:233px; width:24px; height:24px; "
                          "z-index:0\"><A href=\"/viewthumbnails?w=") +
           num(w) +
           QStringLiteral("\"><img src=\"menu_view.gif\" width=\"24\" height=\"24\" border=\"0\" name=\"Image_view\" "
                          "alt=\"View all cameras\"></A></div>") +
           QStringLiteral("<div id=\"LayerViewAllCamThumb\" style=\"position:absolute; left:51px; top:0px; width:") + inner +
           QStringLiteral("px; height:100%; background-color:#000000; z-index:0\">") +
           QStringLiteral("<div id=\"DIVsinglecam\" name=\"DIVsinglecam\" style=\"position:absolute; left:0px; top:0px; "
                          "width:") +
           inner + QStringLiteral("px; height:") + num(h) +
           QStringLiteral("px; background-color:#000000; z-index:1\"><iframe src=\"/cframe_") + num(n) +
           QStringLiteral("?w=") + inner + QStringLiteral("&h=") + num(h) + QStringLiteral("\" width=\"") + inner +
           QStringLiteral("\" height=\"") + num(h) +
           QStringLiteral("\" scrolling=\"no\"  frameborder=\"0\" style=\"border:1px solid #585858\"></iframe></div>") +
           QStringLiteral("</div>");
}

QString cameraFrame(const QString &tmpl, const Params &params, int n, const QString &frameInterval, const QString &title)
{
    // Defaults of 400x320 apply when the parameters are absent; the window keeps the full h.
    const qint64 w = params.number(QStringLiteral("w"), 400);
    const qint64 h = params.number(QStringLiteral("h"), 320);
    QString page = tmpl;
    page.replace(QLatin1String("$FRAME_URL"), QStringLiteral("/frame") + num(n));
    page.replace(QLatin1String("$CAM_ID"), num(n));
    page.replace(QLatin1String("$VFRAME"), QStringLiteral("vFrame") + num(n));
    page.replace(QLatin1String("$WINw"), num(w) + QStringLiteral("px"));
    page.replace(QLatin1String("$WINh"), num(h) + QStringLiteral("px"));
    page.replace(QLatin1String("$PIXw"), num(w) + QStringLiteral("px"));
    // The picture is 18 px shorter than the window, the same 18 px that cameraView adds to a
    // tile's height.
    page.replace(QLatin1String("$PIXh"), num(h - 18) + QStringLiteral("px"));
    page.replace(QLatin1String("$FPS"), frameInterval);
    // The three status iframes, in the order FTP, REC and ARM, take the place of $BUTTONS.
    page.replace(QLatin1String("$BUTTONS"), switchFrame(QStringLiteral("CamFtpStatus"), n) +
                                                switchFrame(QStringLiteral("CamRecStatus"), n) +
                                                switchFrame(QStringLiteral("CamArmStatus"), n));
    // The title last, so that nothing in it is taken for a placeholder.
    page.replace(QLatin1String("$CAMTITLE"),
                 QStringLiteral("<span style=\"font-family: Verdana; font-size: 10px; color: #DDDDDD;\">") + num(n) +
                     QStringLiteral(": ") + htmlText(title) + QStringLiteral("</span>"));
    return page;
}

QString thumbnailFrame(const QString &tmpl, const Params &params, int n, const QString &frameInterval)
{
    // Thumbnails default to 96x72, and the picture fills the whole window, since there is no
    // button row.
    const qint64 w = params.number(QStringLiteral("w"), 96);
    const qint64 h = params.number(QStringLiteral("h"), 72);
    QString page = tmpl;
    // The single quotes are part of the replacement text, and the target always asks for 480x300.
    page.replace(QLatin1String("$PARENT_URL"), QStringLiteral("'/viewsinglecam") + num(n) + QStringLiteral("?w=480&h=300'"));
    page.replace(QLatin1String("$FRAME_URL"), QStringLiteral("/thumb") + num(n));
    page.replace(QLatin1String("$VFRAME"), QStringLiteral("vThumb") + num(n));
    page.replace(QLatin1String("$WINw"), num(w) + QStringLiteral("px"));
    page.replace(QLatin1String("$WINh"), num(h) + QStringLiteral("px"));
    page.replace(QLatin1String("$PIXw"), num(w) + QStringLiteral("px"));
    page.replace(QLatin1String("$PIXh"), num(h) + QStringLiteral("px"));
    page.replace(QLatin1String("$FPS"), frameInterval);
    return page;
}

QString pageFromTemplate(const QString &tmpl, const QString &content)
{
    QString page = tmpl;
    // Every "$CONTENT" is replaced, not only the first.
    page.replace(QLatin1String("$CONTENT"), content);
    return page;
}

} // namespace qm::web
