// The serial read-out's menu, ticks and closing, with a simulated counter on
// each of the two ports.
#include "Unit1.h"
#include "serial_counter_sim.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <memory>

using rs232::SerialLink;
using rs232::TForm1;
using serial_sim::SerialCounterSim;

namespace {

// What the light's centre shows on screen now; the light is never part of a repaint.
QColor lightOnScreen(TForm1 &form)
{
    // The grab reads the window system's pixels, so the form must be shown and exposed first. The
    // point is given within the client area and mapped to the form, since the image covers the
    // whole form.
    const QImage shot = form.screen()->grabWindow(form.winId()).toImage();
    return shot.pixelColor(form.clientArea()->mapTo(&form, QPoint(220, 90)));
}

}  // namespace

// init() and cleanup() run around every data row, so each row starts with two new counters whose
// request counts are zero. Every test builds its own form, which goes out of scope before
// cleanup() takes the counters away.
class TestSerialControl : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startState();
    void menu_data();
    void menu();
    void closing_data();
    void closing();
    void idleTick();
    void activeTicksAlternate();
    void timerDrivesThePoll();

private:
    std::unique_ptr<TForm1> makeForm(bool shown = false);
    void trigger(TForm1 &form, const QStringList &items);

    // COM1's counter reads 250 ms / 12,345; COM2's 10 ms / 100, so a reading tells the port.
    std::unique_ptr<SerialCounterSim> com1_;
    std::unique_ptr<SerialCounterSim> com2_;
};

void TestSerialControl::init()
{
    com1_ = std::make_unique<SerialCounterSim>();
    com2_ = std::make_unique<SerialCounterSim>();
    QVERIFY(com1_->isValid() && com2_->isValid());
    // The last two values are the high and low byte of the count: 0x30, 0x39 is 0x3039, or 12,345,
    // and 0x00, 0x64 is 100.
    com1_->setReading({250, 0x30, 0x39});
    com2_->setReading({10, 0x00, 0x64});
    // The variables redirect the names COM1 and COM2 to the simulated terminals, so they have to
    // be set before a form opens a port.
    qputenv("TARAVOX_COM1", QByteArray::fromStdString(com1_->slavePath()));
    qputenv("TARAVOX_COM2", QByteArray::fromStdString(com2_->slavePath()));
}

void TestSerialControl::cleanup()
{
    com1_.reset();
    com2_.reset();
    qunsetenv("TARAVOX_COM1");
    qunsetenv("TARAVOX_COM2");
}

// With "shown" set, the result is null if the window does not appear in time, so such callers
// check it before use. Without it, the form is never shown and the result is not null.
std::unique_ptr<TForm1> TestSerialControl::makeForm(bool shown)
{
    auto form = std::make_unique<TForm1>();
    form->Timer1->stop();   // the test makes the ticks itself
    if (shown) {
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return nullptr;
    }
    return form;
}

// As the user would choose them from the menu.
void TestSerialControl::trigger(TForm1 &form, const QStringList &items)
{
    for (const QString &name : items) {
        auto *item = form.findChild<QAction *>(name);
        // A failed check returns from this helper only: the remaining items are skipped, but the
        // calling test carries on, already marked as failed.
        QVERIFY2(item, qPrintable(name));
        item->trigger();
    }
}

void TestSerialControl::startState()
{
    auto form = makeForm();
    QCOMPARE(form->windowTitle(), QStringLiteral("Taravox 0-50 GHz RS232"));
    QCOMPARE(form->Label1->text(), panel::NotDefinedText);
    QCOMPARE(form->Label4->text(), panel::IdleFrequencyText);
    QCOMPARE(form->PortName, QStringLiteral("COM1:"));
    // The tick shows which port is chosen, not that it is open: Com1 is ticked here while the link
    // is still closed.
    QVERIFY(form->com11->isChecked());
    QVERIFY(!form->com21->isChecked());
    QVERIFY(!form->MARCHE2->isChecked());
    QVERIFY(form->ARRET1->isChecked());
    QVERIFY(!form->link().isOpen());
    QVERIFY(!form->Image1->pixmap().isNull());

    const QList<QAction *> menus = form->MainMenu1->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), QStringLiteral("PORT"));
    QCOMPARE(menus[1]->text(), QStringLiteral("M/A"));
    QCOMPARE(form->port1->actions(), (QList<QAction *>{form->com11, form->com21}));
    QCOMPARE(form->MARCHE1->actions(), (QList<QAction *>{form->MARCHE2, form->ARRET1}));
    QCOMPARE(form->com21->text(), QStringLiteral("Com2"));
    QCOMPARE(form->ARRET1->text(), QStringLiteral("ARRET"));
}

void TestSerialControl::menu_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("port");       // the chosen port, 1 or 2
    QTest::addColumn<bool>("portOpen");

    QTest::newRow("MARCHE") << QStringList{"MARCHE2"} << true << 1 << true;
    QTest::newRow("MARCHE twice") << QStringList{"MARCHE2", "MARCHE2"} << true << 1 << true;
    QTest::newRow("MARCHE, ARRET") << QStringList{"MARCHE2", "ARRET1"} << false << 1 << false;
    QTest::newRow("ARRET while stopped") << QStringList{"ARRET1"} << false << 1 << false;
    QTest::newRow("Com2 while stopped opens it") << QStringList{"com21"} << false << 2 << true;
    // Read together with "MARCHE, ARRET": ARRET closes the port only when it ends a run. While
    // stopped, it leaves alone a port that the user opened by choosing it.
    QTest::newRow("ARRET while stopped leaves a chosen port open") << QStringList{"com21", "ARRET1"} << false << 2 << true;
    QTest::newRow("Com2, then MARCHE") << QStringList{"com21", "MARCHE2"} << true << 2 << true;
    // Changing port does not end the run: MARCHE stays ticked and the link moves to the other
    // device.
    QTest::newRow("Com2 while running") << QStringList{"MARCHE2", "com21"} << true << 2 << true;
    QTest::newRow("Com2 and back to Com1 while running") << QStringList{"MARCHE2", "com21", "com11"} << true << 1 << true;
}

void TestSerialControl::menu()
{
    QFETCH(QStringList, items);
    QFETCH(bool, running);
    QFETCH(int, port);
    QFETCH(bool, portOpen);

    auto form = makeForm();
    trigger(*form, items);

    QCOMPARE(form->MARCHE2->isChecked(), running);
    QCOMPARE(form->ARRET1->isChecked(), !running);
    QCOMPARE(form->com11->isChecked(), port == 1);
    QCOMPARE(form->com21->isChecked(), port == 2);
    QCOMPARE(form->PortName, port == 1 ? QStringLiteral("COM1:") : QStringLiteral("COM2:"));
    QCOMPARE(form->link().isOpen(), portOpen);
    SerialCounterSim &chosen = port == 1 ? *com1_ : *com2_;
    SerialCounterSim &other = port == 1 ? *com2_ : *com1_;
    if (portOpen)
        QCOMPARE(form->link().device(), QString::fromStdString(chosen.slavePath()));

    // The next tick polls the chosen port, and only while running.
    form->Timer1Timer();
    // The count is taken after exactly one tick, so a value of 1 also shows that the menu items
    // themselves sent no request, not even when MARCHE was chosen twice.
    QCOMPARE(chosen.requests(), running ? 1 : 0);
    QCOMPARE(other.requests(), 0);
    if (running) {
        QCOMPARE(form->Label1->text(), port == 1 ? QStringLiteral("250 ms") : QStringLiteral("10 ms"));
        // The frequency is the count divided by the gate time: 12,345 / 0.25 s = 49,380 Hz on COM1
        // and 100 / 0.01 s = 10,000 Hz on COM2.
        QCOMPARE(form->Label4->text(), port == 1 ? QStringLiteral("00 049 380 Hz") : QStringLiteral("00 010 000 Hz"));
    } else {
        QCOMPARE(form->Label1->text(), panel::NotDefinedText);
    }
}

void TestSerialControl::closing_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("portStaysOpen");
    QTest::newRow("running") << "MARCHE2" << false;
    // Choosing Com1 opens the port without starting a run, so closing the window finds an open
    // port but nothing running.
    QTest::newRow("stopped, port chosen") << "com11" << true;
}

void TestSerialControl::closing()
{
    QFETCH(QString, item);
    QFETCH(bool, portStaysOpen);

    auto form = makeForm(true);
    QVERIFY(form);
    using L = SerialLink::LineRequest;
    QList<L> lineRequests;
    // Connected before the port is opened, so that the list holds the requests made on opening as
    // well as those made on closing.
    connect(&form->link(), &SerialLink::lineRequested, this, [&lineRequests](L request) { lineRequests << request; });
    trigger(*form, {item});
    form->recevoirClick();   // the counter has seen the port in use
    QCOMPARE(com1_->requests(), 1);

    QVERIFY(form->close());
    // Both rows expect the same four requests in this order, so DTR and RTS are lowered on closing
    // even when the port itself stays open.
    QCOMPARE(lineRequests, (QList<L>{L::RaiseDtr, L::RaiseRts, L::LowerDtr, L::LowerRts}));
    QCOMPARE(form->link().isOpen(), portStaysOpen);
    if (portStaysOpen) {
        // That something does not happen cannot be waited for, so the counter gets 100 ms in which
        // a hang-up would show. The other case polls until the hang-up arrives.
        QTest::qWait(100);
        QVERIFY(!com1_->hungUp());
    } else {
        QTRY_VERIFY(com1_->hungUp());
    }
}

void TestSerialControl::idleTick()
{
    auto form = makeForm(true);
    QVERIFY(form);
    trigger(*form, {"MARCHE2"});
    // A running tick comes first to put a reading in the labels; otherwise the idle texts checked
    // below could simply be those from the start.
    form->Timer1Timer();
    QCOMPARE(form->Label1->text(), QStringLiteral("250 ms"));

    trigger(*form, {"ARRET1"});
    form->Timer1Timer();
    QCOMPARE(lightOnScreen(*form), panel::LightRed);
    QCOMPARE(form->Label4->text(), panel::IdleFrequencyText);
    QCOMPARE(form->Label1->text(), panel::NotDefinedText);
    // Still the one request of the running tick: an idle tick resets the display without asking
    // the counter.
    QCOMPARE(com1_->requests(), 1);
}

void TestSerialControl::activeTicksAlternate()
{
    auto form = makeForm(true);
    QVERIFY(form);
    trigger(*form, {"MARCHE2"});
    // The first tick of a run shows green and each further one swaps the colour; the third entry
    // shows that it goes back to green.
    const QList<QColor> expected{panel::LightGreen, panel::LightYellow, panel::LightGreen};
    for (int tick = 0; tick < expected.size(); ++tick) {
        form->Timer1Timer();
        QCOMPARE(lightOnScreen(*form), expected[tick]);
        QCOMPARE(com1_->requests(), tick + 1);
    }
}

void TestSerialControl::timerDrivesThePoll()
{
    // Built directly and not by makeForm(), which would stop the timer this test is about. The
    // form is never shown, as polling does not need a visible window.
    TForm1 form;
    QCOMPARE(form.Timer1->interval(), 1000);
    form.MARCHE2->trigger();
    // The limit of 3 s leaves room for the first tick, due after 1 s. The wait keeps the event
    // loop running, without which the timer could not fire.
    QTRY_COMPARE_WITH_TIMEOUT(com1_->requests(), 1, 3000);
    QTRY_COMPARE(form.Label4->text(), QStringLiteral("00 049 380 Hz"));
}

// The forms are widgets, so this needs the main that creates a full application object and not the
// guiless one.
QTEST_MAIN(TestSerialControl)
#include "tst_serial_control.moc"
