#include "endpoint.h"

#include "http_server.h"

namespace metrics {

HttpAnswer metricsAnswer(const HttpRequest &request, const QByteArray &text)
{
    if (request.path != "/metrics")
        return {404, "text/plain", "the metrics are at /metrics\n", {}};
    if (request.method != "GET")
        return {405, "text/plain", "only GET\n", {{"Allow", "GET"}}};
    return {200, ContentType, text, {}};
}

Endpoint::Endpoint(const ListenAddress &where, Tally tally, QObject *parent)
    : QObject(parent), where_(where), tally_(std::move(tally)), text_(exposition(tally_))
{
}

Endpoint::~Endpoint()
{
    delete server_;   // its clients are answered from text_: gone first
}

bool Endpoint::start(QString &error)
{
    // "[::]" means every address, IPv4 too, as for other servers on Linux;
    // Qt binds that as IPv6 only, and its Any as both.
    const QHostAddress address =
        where_.address == QHostAddress::AnyIPv6 ? QHostAddress(QHostAddress::Any) : where_.address;
    server_ = new HttpServer([this](const HttpRequest &request) { return metricsAnswer(request, text_); }, this);
    QString reason;
    if (!server_->listen(address, where_.port, reason)) {
        error = QStringLiteral("cannot serve the metrics on %1: %2").arg(where_.text(), reason);
        delete server_;
        server_ = nullptr;
        return false;
    }
    return true;
}

void Endpoint::take(const rows::Row &row)
{
    tally_.add(row);
    text_ = exposition(tally_);
}

}  // namespace metrics
