// taravox_read_plot: draws the plot of a reading run. taravox_read starts it
// at the end of a run with the rows on standard input, so that the reading
// process itself never loads Qt Gui.
//
//   taravox_read_plot --link NAME -- FILE < rows.csv
#include "plot.h"

#include <QFile>
#include <QGuiApplication>

#include <cstdio>

namespace {

// The platform's notes (no runtime folder, no display) mean nothing for a
// picture drawn into a file; only real errors are worth the user's eyes.
void dropPlatformChatter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type >= QtCriticalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

int main(int argc, char *argv[])
{
    // Drawing into an image needs no display, whatever the session has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(&dropPlatformChatter);
    QGuiApplication app(argc, argv);

    reader::PlotRun run;
    QString path;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--link") && i + 1 < arguments.size())
            run.linkName = arguments[++i];
        else if (arguments[i] == QLatin1String("--") && i + 1 < arguments.size())
            path = arguments[++i];
    }
    if (path.isEmpty()) {
        std::fprintf(stderr, "usage: taravox_read_plot --link NAME -- FILE < rows.csv\n");
        return 2;
    }

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 1;
    QString error;
    if (!reader::readPlotInput(input.readAll(), run.samples, error)) {
        std::fprintf(stderr, "taravox_read: cannot draw the plot: %s\n", qPrintable(error));
        return 1;
    }
    if (!reader::savePlot(path, run, error)) {
        std::fprintf(stderr, "taravox_read: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
