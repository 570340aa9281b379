// The reference for start-up time and memory: the least a Qt 6 Widgets
// program with a window of four labels costs on this machine. It runs until
// it is killed, like the read-out programs, so that the launcher measures
// both the same way.
//
// With --tick it also has the read-out's one-second timer, which writes a
// new text into its first label each time: one label changed and one
// repaint a second, the least a window that shows a reading every second
// does. It is the reference for wake-ups.
//
// Built a second time as taravox_bench_window_parts, it takes the names of
// parts of the read-out to add to that window, one run each, to show what
// each part costs at start-up:
//   libs    use Qt Serial Port and libudev, as the programs link them
//   icon    the application icon (PNG, from the resources)
//   banner  the banner bitmap in a fifth label
//   fonts   the read-out's fonts on the window and its four labels
//   fonts-installed  the same with only the families Debian has
//   menu    a menu bar with two menus of two items
//   panel   the read-out's own window (FrontPanel) instead of the bare one
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstring>

#ifdef TARAVOX_WINDOW_PARTS
#include "front_panel.h"

#include <QIcon>
#include <QMenuBar>
#include <QPixmap>
#include <QSerialPort>

#include <libudev.h>
#endif

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
#ifdef TARAVOX_WINDOW_PARTS
    auto has = [&](const char *part) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0)
                return true;
        return false;
    };
    if (has("panel")) {
        panel::setApplicationTitle(QStringLiteral("parts"));
        panel::FrontPanel window(panel::WindowSettings{QStringLiteral("bare window"), QPoint(0, 0)});
        window.loadBanner();
        window.show();
        return app.exec();
    }
    if (has("libs")) {
        QSerialPort port;
        port.setBaudRate(QSerialPort::Baud1200);
        udev_unref(udev_new());
    }
    if (has("icon"))
        QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/taravox.png")));
#endif
    QWidget window;
#ifdef TARAVOX_WINDOW_PARTS
    if (has("fonts") || has("fonts-installed")) {
        QFont font;
        font.setFamilies(has("fonts") ? QStringList{QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")}
                                      : QStringList{QStringLiteral("DejaVu Sans")});
        font.setPixelSize(11);
        font.setStyleHint(QFont::SansSerif);
        window.setFont(font);
    }
#endif
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(423, 198);
    const char *texts[] = {"00 000 000 Hz", "label two", "label three", "label four"};
    int y = 8;
    QLabel *first = nullptr;
    for (const char *text : texts) {
        auto *label = new QLabel(QString::fromLatin1(text), &window);
        if (!first)
            first = label;
        label->move(8, y);
#ifdef TARAVOX_WINDOW_PARTS
        // The read-out's fonts: its design's family first and the stand-in
        // that Debian has after it, or ("fonts-installed") the stand-in alone.
        if (has("fonts") || has("fonts-installed")) {
            const bool design = has("fonts");
            const bool big = y == 8;
            QStringList families;
            if (design)
                families << (big ? QStringLiteral("Terminal") : QStringLiteral("Arial"));
            families << (big ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("Liberation Sans"));
            QFont font;
            font.setFamilies(families);
            font.setPixelSize(big ? 43 : y == 128 ? 13 : 21);
            font.setBold(true);
            font.setStyleHint(QFont::SansSerif);
            label->setFont(font);
            label->adjustSize();
        }
#endif
        y += 40;
    }
#ifdef TARAVOX_WINDOW_PARTS
    if (has("banner")) {
        auto *banner = new QLabel(&window);
        banner->setPixmap(QPixmap(QStringLiteral(":/image_kal.bmp")));
        banner->setGeometry(256, 72, 153, 33);
    }
    if (has("menu")) {
        auto *bar = new QMenuBar(&window);
        for (const char *title : {"PORT", "M/A"}) {
            QMenu *menu = bar->addMenu(QString::fromLatin1(title));
            menu->addAction(QStringLiteral("one"))->setCheckable(true);
            menu->addAction(QStringLiteral("two"))->setCheckable(true);
        }
    }
#endif
    QTimer tick;
    int ticks = 0;
    QObject::connect(&tick, &QTimer::timeout, first, [&] { first->setText(QString::number(++ticks)); });
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--tick") == 0)
            tick.start(1000);
    window.show();
    return app.exec();
}
