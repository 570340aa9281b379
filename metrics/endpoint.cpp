#include "endpoint.h"

#include "client_guard.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>

namespace metrics {

using StatusCode = QHttpServerResponder::StatusCode;

Endpoint::Endpoint(const ListenAddress &where, Tally tally, QObject *parent)
    : QAbstractHttpServer(parent), where_(where), tally_(std::move(tally)), text_(exposition(tally_))
{
}

bool Endpoint::start(QString &error)
{
    // "[::]" means every address, IPv4 too, as for other servers on Linux;
    // Qt binds that as IPv6 only, and its Any as both.
    const QHostAddress address =
        where_.address == QHostAddress::AnyIPv6 ? QHostAddress(QHostAddress::Any) : where_.address;
    auto *server = new GuardedTcpServer(this);
    if (!server->listen(address, where_.port)) {
        error = QStringLiteral("cannot serve the metrics on %1: %2").arg(where_.text(), server->errorString());
        delete server;
        return false;
    }
    bind(server);
    return true;
}

void Endpoint::take(const rows::Row &row)
{
    tally_.add(row);
    text_ = exposition(tally_);
}

bool Endpoint::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    if (request.url().path() != QLatin1String("/metrics"))
        return false;
    QHttpServerResponder responder = makeResponder(request, socket);
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write(QByteArrayLiteral("only GET\n"), {{"Content-Type", "text/plain"}, {"Allow", "GET"}},
                        StatusCode::MethodNotAllowed);
        return true;
    }
    responder.write(text_, ContentType);
    return true;
}

void Endpoint::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QByteArrayLiteral("the metrics are at /metrics\n"), "text/plain",
                                         StatusCode::NotFound);
}

}  // namespace metrics
