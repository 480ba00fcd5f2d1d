// A live viewer's request head: any bytes parse; a password comes only with an
// Authorization header of a request that names a method, and the password check agrees
// with plain comparison.
#include "platform/capture/LiveViewRequest.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace platform::capture;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype end = viewerHeadEnd(bytes);
    if (end > bytes.size())
        std::abort();
    const ViewerRequest r = parseViewerRequest(end >= 0 ? bytes.left(end) : bytes);
    if (!r.password.isEmpty() && (!r.authorization || r.kind == ViewerRequest::Malformed))
        std::abort();
    if (r.kind == ViewerRequest::Get && !bytes.trimmed().startsWith("GET"))
        std::abort();
    const QByteArray half = bytes.left(bytes.size() / 2), rest = bytes.mid(bytes.size() / 2);
    if (passwordMatches(half, rest) != (!rest.isEmpty() && half == rest))
        std::abort();
    return 0;
}
