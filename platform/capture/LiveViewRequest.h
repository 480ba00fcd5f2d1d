#pragma once
// The request a live viewer sends: the head's end, its method and the password of its
// Basic credentials, and the password check. Plain text work, no sockets.
#include <QByteArray>

namespace platform::capture {

struct ViewerRequest {
    enum Kind { Malformed, OtherMethod, Get };
    Kind kind = Malformed;
    bool authorization = false; // an Authorization header was sent
    QByteArray password;        // of Basic credentials "user:password"; empty otherwise
};

// Where the head ends (its blank line, CR LF or LF alone); -1 while it has not ended.
qsizetype viewerHeadEnd(const QByteArray &data);

// The head up to its blank line: request line, then header lines.
ViewerRequest parseViewerRequest(const QByteArray &head);

// True when both texts are equal; an empty password never matches. The time taken
// depends only on the length of `password`.
bool passwordMatches(const QByteArray &given, const QByteArray &password);

} // namespace platform::capture
