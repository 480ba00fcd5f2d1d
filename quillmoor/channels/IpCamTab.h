#pragma once
// The network-camera tab of the camera settings page and its preview: the preview asks
// the camera shown on the page with the page's address and login, and waits (by timers,
// never a nested loop) for a picture of that very request.
#include <QObject>
#include <QTimer>

class TFormMain;

class IpCamPreview : public QObject {
    Q_OBJECT
public:
    // The pause that lets an aborted request end, and the wait for a picture (ms).
    static constexpr int SETTLE_MS = 210;
    static constexpr int WAIT_MS = 30000;

    explicit IpCamPreview(TFormMain *form);
    // Starts (or starts again) the preview of channel n.
    void start(int n);
    // Ends a running preview without a result (the page closed, another camera chosen).
    void cancel();
    bool running() const { return channel_ >= 0; }
    // A picture of channel n from request `request` arrived.
    void pictureArrived(int n, quint64 request);
    // The waits; tests shorten them.
    QTimer settle, wait;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sendRequest();
    void succeed();
    void fail();

    TFormMain *form_;
    int channel_ = -1;
    quint64 request_ = 0;
};
