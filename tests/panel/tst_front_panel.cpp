// The shared window on the offscreen platform: layout, fonts, the light and
// the fixed size.
#include "front_panel.h"

#include <QFontInfo>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTimer>

using panel::FrontPanel;

namespace {

panel::WindowSettings testSettings()
{
    return {QStringLiteral("Taravox test"), QPoint(100, 100)};
}

// What is on screen now, not a fresh repaint: the light is only ever on screen.
QColor screenPixel(FrontPanel &w, QPoint client)
{
    const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
    return shot.pixelColor(w.clientArea()->mapTo(&w, client));
}

}  // namespace

class TestFrontPanel : public QObject {
    Q_OBJECT
private slots:
    void controls_data();
    void controls();
    void banner();
    void fixedOuterSize();
    void lightColourAndErasure_data();
    void lightColourAndErasure();
    void blinkAlternates();
    void timerRunsFromCreation();
};

void TestFrontPanel::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPoint>("topLeft");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("design");   // the font the window was drawn with
    QTest::addColumn<QString>("family");   // what stands in for it here
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<QColor>("colour");

    const QColor windowText = QPalette().color(QPalette::WindowText);
    QTest::newRow("Label4") << "Label4" << QPoint(8, 16) << "00 000 000 Hz" << "Terminal" << "DejaVu Sans Mono" << 43 << QColor(255, 0, 0);
    QTest::newRow("Label5") << "Label5" << QPoint(8, 80) << "dur\u00e9e de mesure:" << "Arial" << "Liberation Sans" << 21 << windowText;
    QTest::newRow("Label1") << "Label1" << QPoint(16, 104) << "non d\u00e9finie" << "Arial" << "Liberation Sans" << 21 << QColor(0, 128, 0);
    QTest::newRow("Label6") << "Label6" << QPoint(280, 120) << QString() << "Arial" << "Liberation Sans" << 13 << windowText;
}

void TestFrontPanel::controls()
{
    QFETCH(QString, name);
    QFETCH(QPoint, topLeft);
    QFETCH(QString, text);
    QFETCH(QString, design);
    QFETCH(QString, family);
    QFETCH(int, pixelSize);
    QFETCH(QColor, colour);

    FrontPanel w(testSettings());
    auto *label = w.findChild<QLabel *>(name);
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), w.clientArea());
    QCOMPARE(label->pos(), topLeft);
    if (!text.isNull())
        QCOMPARE(label->text(), text);
    QVERIFY(!label->text().isEmpty());
    QVERIFY2(label->width() >= label->sizeHint().width(), "labels take the width of their text");
    const QFontInfo info(label->font());
    // Where the design's own font is installed it is used; otherwise the stand-in.
    QVERIFY2(info.family() == family || info.family() == design, qPrintable(info.family()));
    QCOMPARE(info.pixelSize(), pixelSize);
    QVERIFY(info.bold());
    QVERIFY(label->autoFillBackground());
    // What reaches the screen: the text's solid pixels are exactly the label's colour.
    const QImage image = label->grab().toImage();
    bool found = false;
    for (int y = 0; y < image.height() && !found; ++y)
        for (int x = 0; x < image.width() && !found; ++x)
            found = image.pixelColor(x, y) == colour;
    QVERIFY2(found, qPrintable(QStringLiteral("no pixel of %1 in %2").arg(colour.name(), name)));
}

void TestFrontPanel::banner()
{
    FrontPanel w(testSettings());
    QVERIFY(w.Image1->pixmap().isNull());
    w.loadBanner();
    QCOMPARE(w.Image1->geometry(), QRect(256, 72, 153, 33));
    QCOMPARE(w.Image1->pixmap().size(), QSize(132, 32));
    const QImage bitmap(QStringLiteral(":/image_kal.bmp"));
    QCOMPARE(bitmap.colorCount(), 16);
    const QImage icon(QStringLiteral(":/taravox.png"));
    QCOMPARE(icon.size(), QSize(32, 32));
    QCOMPARE(icon.colorCount(), 16);
}

void TestFrontPanel::fixedOuterSize()
{
    FrontPanel w(testSettings());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.frameGeometry().size(), QSize(423, 198));
    w.resize(600, 400);   // as a drag on the window's edge would
    QCOMPARE(w.frameGeometry().size(), QSize(423, 198));
    QCOMPARE(w.minimumSize(), w.maximumSize());
}

void TestFrontPanel::lightColourAndErasure_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::newRow("idle red") << QColor(255, 0, 0);
    QTest::newRow("active green") << QColor(0, 128, 0);
    QTest::newRow("active yellow") << QColor(255, 255, 0);
}

void TestFrontPanel::lightColourAndErasure()
{
    QFETCH(QColor, colour);
    FrontPanel w(testSettings());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QColor background = screenPixel(w, {220, 90});
    QCOMPARE(background, w.clientArea()->palette().color(QPalette::Button));

    w.drawActivityLight(colour);
    QCOMPARE(screenPixel(w, {220, 90}), colour);         // centre of the disc
    QCOMPARE(screenPixel(w, {210, 90}), colour);         // left edge is inside
    QCOMPARE(screenPixel(w, {230, 90}), background);     // right edge is outside
    QCOMPARE(screenPixel(w, {211, 81}), background);     // a disc, not a square

    w.clientArea()->repaint();
    QCOMPARE(screenPixel(w, {220, 90}), background);
}

void TestFrontPanel::blinkAlternates()
{
    FrontPanel w(testSettings());
    QVERIFY(w.BlinkPhase);
    const QList<QColor> expected{panel::LightGreen, panel::LightYellow, panel::LightGreen, panel::LightYellow};
    for (const QColor &c : expected)
        QCOMPARE(w.nextActiveColour(), c);
    QVERIFY(w.BlinkPhase);
}

void TestFrontPanel::timerRunsFromCreation()
{
    FrontPanel w(testSettings());
    QVERIFY(w.Timer1->isActive());
    QCOMPARE(w.Timer1->interval(), 1000);
    QCOMPARE(w.Timer1->objectName(), QStringLiteral("Timer1"));
}

QTEST_MAIN(TestFrontPanel)
#include "tst_front_panel.moc"
