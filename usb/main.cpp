#include "Unit1.h"
#include "close_on_signals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    panel::setApplicationTitle(QStringLiteral("Tarv_USB"));
    // Lets the desktop match the window to its installed launcher and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.taravox.ReadoutUsb"));
    usb::TForm1 Form1;
    // Ctrl+C or a logout closes the window as the user would.
    panel::closeOnTerminationSignals(Form1);
    Form1.show();
    return app.exec();
}
