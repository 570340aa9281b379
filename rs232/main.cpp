#include "Unit1.h"
#include "front_panel.h"
#include "close_on_signals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    panel::setApplicationTitle(QStringLiteral("Tarv_RS232"));
    // Lets the desktop match the window to its installed launcher and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.taravox.ReadoutRs232"));
    rs232::TForm1 Form1;
    // Ctrl+C or a logout closes the window as the user would: lines down, port and lock file gone.
    panel::closeOnTerminationSignals(Form1);
    Form1.show();
    return app.exec();
}
