#include "Unit1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    panel::setApplicationTitle(QStringLiteral("Tarv_USB"));
    usb::TForm1 Form1;
    Form1.show();
    return app.exec();
}
