// The metrics for a Prometheus server to scrape: GET /metrics over HTTP.
// The text is made once per poll, so a scrape only writes it out; clients
// are held to account (http_server.h, http_connection.h), and all of it runs
// between polls on the reader's event loop without ever waiting on a client.
#pragma once

#include "http.h"
#include "listen_address.h"
#include "row_sink.h"
#include "tally.h"

#include <QByteArray>
#include <QObject>

namespace metrics {

class HttpServer;

// What a request is answered: the text at GET /metrics, 404 elsewhere, 405
// for another method there.
HttpAnswer metricsAnswer(const HttpRequest &request, const QByteArray &text);

class Endpoint : public QObject, public rows::RowSink {
    Q_OBJECT
public:
    Endpoint(const ListenAddress &where, Tally tally, QObject *parent = nullptr);
    ~Endpoint() override;

    bool start(QString &error) override;
    void take(const rows::Row &row) override;

private:
    ListenAddress where_;
    Tally tally_;
    QByteArray text_;
    HttpServer *server_ = nullptr;
};

}  // namespace metrics
