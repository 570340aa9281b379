// The reference for start-up time and memory: the least a Qt 6 Widgets
// program with a window of four labels costs on this machine. It runs until
// it is killed, like the read-out programs, so that the launcher measures
// both the same way.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(423, 198);
    const char *texts[] = {"00 000 000 Hz", "label two", "label three", "label four"};
    int y = 8;
    for (const char *text : texts) {
        auto *label = new QLabel(QString::fromLatin1(text), &window);
        label->move(8, y);
        y += 40;
    }
    window.show();
    return app.exec();
}
