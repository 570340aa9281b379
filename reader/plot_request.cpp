#include "plot_request.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>

#ifndef TARAVOX_LIBEXEC_FROM_BIN
#define TARAVOX_LIBEXEC_FROM_BIN "../libexec/taravox"
#endif

namespace reader {

QString plotProgram()
{
    const QString here = QCoreApplication::applicationDirPath();
    const QString beside = here + QStringLiteral("/taravox_read_plot");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QFileInfo(here + QStringLiteral("/" TARAVOX_LIBEXEC_FROM_BIN "/taravox_read_plot")).absoluteFilePath();
}

bool requestPlot(const QString &path, const QString &linkName, const std::vector<PlotSample> &samples,
                 QString &error)
{
    const QString program = plotProgram();
    QProcess drawing;
    drawing.setProgram(program);
    drawing.setArguments({QStringLiteral("--link"), linkName, QStringLiteral("--"), path});
    drawing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    drawing.setStandardOutputFile(QProcess::nullDevice());
    // An impatient second Ctrl-C, or the terminal closing, must not cost the
    // plot of a run that has already ended.
    drawing.setChildProcessModifier([] {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
    });
    drawing.start();
    if (!drawing.waitForStarted()) {
        error = QStringLiteral("cannot draw the plot: cannot run %1: %2").arg(program, drawing.errorString());
        return false;
    }
    drawing.write(plotInput(samples));
    drawing.closeWriteChannel();
    // Drawing a day of readings takes well under a second; a minute is a hang.
    if (!drawing.waitForFinished(60000)) {
        drawing.kill();
        drawing.waitForFinished();
        error = QStringLiteral("cannot draw the plot: %1 did not finish").arg(program);
        return false;
    }
    if (drawing.exitStatus() != QProcess::NormalExit || drawing.exitCode() != 0) {
        // It has said why, unless it crashed.
        if (drawing.exitStatus() != QProcess::NormalExit)
            error = QStringLiteral("cannot draw the plot: %1 crashed").arg(program);
        return false;
    }
    return true;
}

}  // namespace reader
