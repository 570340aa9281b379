// The metrics for a Prometheus server to scrape: GET /metrics over HTTP.
// The text is made once per poll, so a scrape only writes it out; every
// client is guarded (client_guard.h), and all of it runs between polls on
// the reader's event loop without ever waiting on a client.
#pragma once

#include "listen_address.h"
#include "row_sink.h"
#include "tally.h"

#include <QAbstractHttpServer>
#include <QByteArray>

namespace metrics {

class Endpoint : public QAbstractHttpServer, public rows::RowSink {
    Q_OBJECT
public:
    Endpoint(const ListenAddress &where, Tally tally, QObject *parent = nullptr);

    bool start(QString &error) override;
    void take(const rows::Row &row) override;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    ListenAddress where_;
    Tally tally_;
    QByteArray text_;
};

}  // namespace metrics
