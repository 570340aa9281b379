/*
 * Turns the bytes a client has sent so far into one request, and an answer into the bytes to send
 * back. The parser keeps no state between calls: the caller passes its whole unanswered buffer
 * each time, and after Incomplete calls again with more bytes, so a request is parsed afresh from
 * its start. The request line is judged first, then the header lines up to the empty one, and
 * these settle where the request ends. On Complete the caller takes `size` bytes off and may find
 * the next pipelined request behind them.
 */
#include "http.h"

namespace metrics {

namespace {

// RFC 9110's token: a method, a header's name.
bool isToken(QByteArrayView text)
{
    static constexpr QByteArrayView Specials = "!#$%&'*+-.^_`|~";
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && !Specials.contains(c))
            return false;
    }
    return true;
}

bool isDigits(QByteArrayView text)
{
    // Eighteen digits fit in a qint64 with room to spare, so neither the conversion nor adding the
    // head's length to it can overflow.
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A line without its end: "\r\n", or a bare "\n" as lenient servers take.
QByteArrayView chopLineEnd(QByteArrayView line)
{
    return line.endsWith('\r') ? line.chopped(1) : line;
}

// "GET /metrics HTTP/1.1": the method, the target and the minor version.
ParsedRequest::Outcome parseRequestLine(QByteArrayView line, HttpRequest &request, int &minor)
{
    const qsizetype first = line.indexOf(' ');
    const qsizetype last = line.lastIndexOf(' ');
    // This refuses a line with no space, a leading space, one space or an empty target. For "GET
    // /metrics HTTP/1.1" first is 3 and last is 12, which leaves the 8 characters from 4 on as the
    // target.
    if (first <= 0 || last <= first + 1)
        return ParsedRequest::Bad;
    const QByteArrayView method = line.first(first), target = line.sliced(first + 1, last - first - 1);
    const QByteArrayView version = line.sliced(last + 1);
    if (!isToken(method) || target.contains(' ') || !version.startsWith("HTTP/"))
        return ParsedRequest::Bad;
    const bool shaped = version.size() == 8 && version[5] >= '0' && version[5] <= '9' && version[6] == '.'
                        && version[7] >= '0' && version[7] <= '9';
    if (!shaped)
        return ParsedRequest::Bad;
    if (version[5] != '1')
        return ParsedRequest::VersionNotSupported;
    minor = version[7] - '0';
    request.method = method.toByteArray();
    request.target = target.toByteArray();
    // The origin form, "/metrics?x", or the absolute form a proxy sends.
    QByteArray path = request.target;
    if (path.startsWith("http://") || path.startsWith("https://")) {
        const qsizetype slash = path.indexOf('/', path.indexOf("//") + 2);
        path = slash < 0 ? QByteArray("/") : path.mid(slash);
    }
    const qsizetype query = path.indexOf('?');
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path and does
    // not start a query.
    request.path = QByteArray::fromPercentEncoding(query < 0 ? path : path.first(query));
    return ParsedRequest::Complete;
}

}  // namespace

ParsedRequest parseRequest(QByteArrayView bytes, qsizetype maxBytes)
{
    ParsedRequest result;
    // Empty lines before a request are allowed (RFC 9112, 2.2).
    qsizetype start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;
    qsizetype lineEnd = bytes.indexOf('\n', start);
    // The caller reads up to one byte past the limit, and that byte is what tells a request that
    // is too long from one still arriving.
    const auto tooLongOrIncomplete = [&] {
        result.outcome = bytes.size() > maxBytes ? ParsedRequest::TooLong : ParsedRequest::Incomplete;
        return result;
    };
    if (lineEnd < 0)
        return tooLongOrIncomplete();
    int minor = 1;
    result.outcome = parseRequestLine(chopLineEnd(bytes.sliced(start, lineEnd - start)), result.request, minor);
    if (result.outcome != ParsedRequest::Complete)
        return result;   // said at once, whatever follows

    bool close = minor == 0, chunked = false;
    qint64 bodyLength = -1;
    for (;;) {
        const qsizetype from = lineEnd + 1;
        lineEnd = bytes.indexOf('\n', from);
        if (lineEnd < 0)
            return tooLongOrIncomplete();
        const QByteArrayView line = chopLineEnd(bytes.sliced(from, lineEnd - from));
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no space before the colon (RFC 9112, 5.1 and 5.2).
        if (colon <= 0 || !isToken(line.first(colon))) {
            result.outcome = ParsedRequest::Bad;
            return result;
        }
        const QByteArray name = line.first(colon).toByteArray().toLower();
        const QByteArray value = line.sliced(colon + 1).toByteArray().trimmed();
        if (name == "connection") {
            for (const QByteArray &option : value.toLower().split(','))
                close = option.trimmed() == "close" || (close && option.trimmed() != "keep-alive");
        } else if (name == "content-length") {
            // A value such as "+5" or an empty one becomes -1 and is refused. A repeated header
            // passes if it gives the same length, but two different lengths would leave the
            // request's end in doubt.
            const qint64 length = isDigits(value) ? value.toLongLong() : -1;
            if (length < 0 || (bodyLength >= 0 && length != bodyLength)) {
                result.outcome = ParsedRequest::Bad;
                return result;
            }
            bodyLength = length;
        } else if (name == "transfer-encoding") {
            chunked = true;
        }
    }
    // Whatever coding is named, the body's end is not looked for, so `size` stays 0 and the
    // connection has to close after the refusal.
    if (chunked) {
        result.outcome = bodyLength >= 0 ? ParsedRequest::Bad : ParsedRequest::BodyNotSupported;
        return result;
    }
    // lineEnd is the index of the empty line's "\n", counted from the start of `bytes`, so skipped
    // leading line ends are included. "GET / HTTP/1.1\r\n\r\n" has it at 17 and so a size of 18. A
    // declared body past the limit is refused here before it arrives.
    result.size = lineEnd + 1 + std::max<qint64>(bodyLength, 0);
    if (result.size > maxBytes)
        result.outcome = ParsedRequest::TooLong;
    else if (result.size > bytes.size())
        result.outcome = ParsedRequest::Incomplete;
    // HTTP/1.0 keeps nothing alive here, whatever it asks.
    result.request.keepAlive = !close && minor == 1;
    return result;
}

QByteArray answerBytes(const HttpAnswer &answer, bool withBody, bool closing)
{
    static const QList<QPair<int, QByteArray>> Reasons = {
        {200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {501, "Not Implemented"}, {505, "HTTP Version Not Supported"}};
    QByteArray reason = "Error";
    for (const auto &[status, text] : Reasons)
        if (status == answer.status)
            reason = text;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason + "\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    // The length is the body's even when the body is left out, as an answer to HEAD announces what
    // GET would send.
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const auto &[name, value] : answer.headers)
        out += name + ": " + value + "\r\n";
    if (closing)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (withBody)
        out += answer.body;
    return out;
}

}  // namespace metrics
