// The real servers of a monitoring stack, each started by a test on a free
// loopback port with a folder of its own, and stopped by it; and HTTP
// requests to them with curl.
#pragma once

#include "loopback_port.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

namespace monitoringtest {

struct HttpReply {
    int status = 0;   // 0: no answer
    QByteArray contentType, body;
};

// GET (or another method) with curl, which every server here is used with.
inline HttpReply http(const QString &url, const QStringList &curlArguments = {})
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList{"-s", "--max-time", "5", "-o", "-", "-w",
                                                   "\n%{http_code} %{content_type}"}
                                           << curlArguments << url);
    if (!curl.waitForFinished(10000))
        return {};
    QByteArray out = curl.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    HttpReply reply;
    const QByteArray trailer = out.mid(cut + 1);
    reply.status = trailer.left(trailer.indexOf(' ')).toInt();
    reply.contentType = trailer.mid(trailer.indexOf(' ') + 1);
    reply.body = out.left(cut);
    return reply;
}

// A server program, found where the packages put it. It goes with the test.
class ServerProcess {
public:
    ServerProcess(const QString &program, const QStringList &arguments)
    {
        process_.setProgram(QStandardPaths::findExecutable(program));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~ServerProcess() { stop(); }

    // Starts it and waits until the URL answers 200 (or 204).
    bool start(const QString &readyUrl, int timeoutMs = 30000)
    {
        if (process_.program().isEmpty())
            return false;
        process_.start();
        if (!process_.waitForStarted(5000))
            return false;
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired() && process_.state() == QProcess::Running) {
            const int status = http(readyUrl).status;
            if (status == 200 || status == 204)
                return true;
            QThread::msleep(100);
        }
        return false;
    }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QString log() { return QString::fromLocal8Bit(process_.readAll()); }
    QString program() const { return process_.program(); }

private:
    QProcess process_;
};

}  // namespace monitoringtest
