// The little of HTTP/1.1 the endpoint speaks, without any socket: a request
// taken from the bytes a client sent so far, and an answer as bytes. The
// endpoint takes no request bodies and no upgrade: an Upgrade header is
// ignored, as HTTP/1.1 lets a server do, and the request answered as any.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace metrics {

struct HttpRequest {
    QByteArray method, target;
    QByteArray path;          // the target's path, percent-decoded, without its query
    bool keepAlive = true;    // HTTP/1.1 unless "Connection: close"; HTTP/1.0 never
};

struct ParsedRequest {
    enum Outcome {
        Incomplete,           // not whole yet
        Complete,             // `request`, taking the first `size` bytes
        Bad,                  // 400, then the connection closes
        TooLong,              // past the limit: dropped without an answer
        VersionNotSupported,  // 505, then the connection closes
        BodyNotSupported,     // Transfer-Encoding: 501, then the connection closes
    };
    Outcome outcome = Incomplete;
    HttpRequest request;
    qsizetype size = 0;
};

// The first request in `bytes`; a request whose head and body together
// pass `maxBytes` is TooLong as soon as that is known.
ParsedRequest parseRequest(QByteArrayView bytes, qsizetype maxBytes);

struct HttpAnswer {
    int status = 200;
    QByteArray contentType, body;
    QList<QPair<QByteArray, QByteArray>> headers;   // more of them, such as Allow
};

// The status line, the headers and, unless for a HEAD request, the body;
// "Connection: close" when the connection ends after it.
QByteArray answerBytes(const HttpAnswer &answer, bool withBody, bool closing);

}  // namespace metrics
