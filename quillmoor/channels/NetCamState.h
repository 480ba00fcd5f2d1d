#pragma once
// The per-channel state of a network camera: its HTTP client, the request watchdog's
// counter, the error marker and the counters of bad pictures. The pictures themselves
// (Channel::Picture, PictureJpeg, PictureSerial) are the channel's, as every reader
// takes them from there.
#include <QString>
#include <memory>

namespace qm::netcam {
class HttpCamClient;
}

struct NetCamState {
    std::unique_ptr<qm::netcam::HttpCamClient> HTTP; // made at the first start
    QString URL;          // the request's address (login included, never shown as it is)
    QString Username, Password;
    QString IpCamMode;    // "0" single pictures, "1" MJPEG stream
    // Request watchdog: 0 idle or receiving; 1..14 a request runs since Tag - 1 ticks;
    // -1..-14 waiting to retry.
    int Tag = 0;
    QString Reference;    // "ERR" after an error answer, sent as the Referer
    int MjpegBadParts = 0; // bad parts (or undecodable single pictures) in a row
    // Body watch: the parts cut at the last tick and the ticks since the last one.
    quint64 LastParts = 0;
    int IdleTicks = 0;
    quint64 FrameShown = 0; // the picture serial the frame tick last presented
    // Why the watchdog gave the running request up (a language key; empty: it did not),
    // and the last undecodable picture's fault: the reasons of the lost line.
    QString GivenUpFor;
    QString BadPictureWhy;
};
