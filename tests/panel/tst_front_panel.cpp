// The shared window on the offscreen platform: layout, fonts, the light and
// the fixed size.
#include "front_panel.h"
#include "normal_state.h"
#include "panel_log.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

using panel::FrontPanel;

namespace {

// Each window here is a local of its test, built from these settings, so no window state carries
// over from one test to the next. The application palette would carry over, which is why
// PaletteScope exists.
panel::WindowSettings testSettings()
{
    return {QStringLiteral("Taravox test"), QPoint(100, 100)};
}

// What is on screen now, not a fresh repaint: the light is only ever on screen.
QColor screenPixel(FrontPanel &w, QPoint client)
{
    // The grab covers the whole window, so a client-area point has to be mapped to window
    // coordinates first. QWidget::grab() would not do here: it paints the widgets afresh and so
    // loses anything drawn outside a paint event.
    const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
    return shot.pixelColor(w.clientArea()->mapTo(&w, client));
}

// The match is exact and one pixel is enough: antialiased edges blend text and background, but
// solid strokes keep the pure colour. An empty image gives false.
bool hasPixel(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

// WCAG contrast ratio, 1 to 21.
double contrast(const QColor &a, const QColor &b)
{
    // Relative luminance, 0 for black to 1 for white: each sRGB channel is made linear first, by a
    // plain division near black and by the power curve above it, then weighted by how bright it
    // looks to the eye.
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // Taking the larger luminance on top makes the order of the arguments irrelevant. White and
    // black give (1 + 0.05) / (0 + 0.05) = 21; two equal colours give 1.
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The desktop themes a user may have, as the palette Qt is handed.
QPalette themePalette(const QColor &face, const QColor &text)
{
    // The two-colour constructor takes button and window colours and derives the other roles from
    // them. The text roles are then set by hand, without a colour group, so they hold for active,
    // inactive and disabled windows alike.
    QPalette p(face, face);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        p.setColor(role, text);
    // Base is made darker than the face, by a factor of 1.2, so a background wrongly taken from
    // Base would not compare equal to Button or Window. A face of 53 gives a base of 44.
    p.setColor(QPalette::Base, face.darker(120));
    return p;
}

// What a reading label shows: its text colour and the background around it.
struct Rendered {
    bool textInColour;
    QColor background;
};
Rendered rendered(FrontPanel &w, QLabel *label, const QColor &colour)
{
    // Both grabs paint the widgets again, so they show the palettes in force at this moment
    // whatever the screen still holds. The labels start at x 8 or further right, which leaves (3,
    // 3) as bare client area.
    const QImage surface = w.clientArea()->grab().toImage();
    return {hasPixel(label->grab().toImage(), colour), surface.pixelColor(3, 3)};   // left of every label
}

// Restores the application palette that a test changed.
struct PaletteScope {
    // The palette is saved on construction, so the scope must be declared before the first
    // setPalette(). The destructor also runs when a failed check returns early from the test.
    // Declared before the window, it outlives it, and the palette is put back after the window is
    // gone.
    QPalette saved = QApplication::palette();
    ~PaletteScope() { QApplication::setPalette(saved); }
};


// A compositor that keeps a window in one large state: it configures the
// window so at once, and answers every other state the window takes with it
// again. The offscreen platform grants each request with a configure of its
// own, as a compositor would.
class InsistingCompositor : public QObject {
public:
    // The filter goes in before the first request, so no state change slips past it. The window is
    // not owned and has to outlive this object, or at least its last queued request.
    InsistingCompositor(QWindow *window, Qt::WindowState state) : window_(window), state_(state)
    {
        window_->installEventFilter(this);
        window_->setWindowStates(state_);
    }
    // How often the window left the wanted state and was pushed back; the first request, from the
    // constructor, is not counted.
    int answers = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Spontaneous events are the ones the platform delivers, which here play the compositor's
        // configures. The mask test lets a combination pass as long as it contains the wanted
        // state, so fullscreen together with maximized is not answered for either.
        if (event->type() == QEvent::WindowStateChange && event->spontaneous()
            && !(window_->windowStates() & state_)) {
            ++answers;
            // Queued, so the state is not changed again while the window is still handling this
            // very change. With this object as context, the call is dropped if the object is
            // destroyed first.
            QMetaObject::invokeMethod(this, [this] { window_->setWindowStates(state_); }, Qt::QueuedConnection);
        }
        // The event goes on to the window; otherwise the panel would never learn of the state
        // change it is meant to react to.
        return false;
    }

private:
    QWindow *window_;
    Qt::WindowState state_;
};

}  // namespace

// Qt Test runs these slots in the order they are declared. A slot with a matching _data slot runs
// once for each of its rows, and a failed check ends just that row.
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
    void themes_data();
    void themes();
    void paletteChangeAtRunTime_data();
    void paletteChangeAtRunTime();
    void bannerStaysSharp();
    void iconStaysSharp();
    void insistedStateIsLivedWith_data();
    void insistedStateIsLivedWith();
    void keptLargeShowsPanelCentred_data();
    void keptLargeShowsPanelCentred();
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

    // Label5 and Label6 are expected in the palette's text colour, whatever it is where the test
    // runs, while Label4 and Label1 have fixed colours that do not depend on the theme.
    const QColor windowText = QPalette().color(QPalette::WindowText);
    QTest::newRow("Label4") << "Label4" << QPoint(8, 16) << "00 000 000 Hz" << "Terminal" << "DejaVu Sans Mono" << 43 << QColor(255, 0, 0);
    QTest::newRow("Label5") << "Label5" << QPoint(8, 80) << "dur\u00e9e de mesure:" << "Arial" << "Liberation Sans" << 21 << windowText;
    QTest::newRow("Label1") << "Label1" << QPoint(16, 104) << "non d\u00e9finie" << "Arial" << "Liberation Sans" << 21 << QColor(0, 128, 0);
    // The null string means that this table does not pin the text down; controls() then asks only
    // that there is some.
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
    // QFontInfo describes the font that was really matched, where label->font() would just repeat
    // the request. A missing font or a size that could not be met therefore shows up here.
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
    // Construction leaves the banner empty; it appears only through loadBanner(), which a test
    // that needs the picture must call.
    QVERIFY(w.Image1->pixmap().isNull());
    w.loadBanner();
    QCOMPARE(w.Image1->geometry(), QRect(256, 72, 153, 33));
    // The label is 21 pixels wider and 1 pixel higher than the picture. The pixmap keeps the
    // bitmap's own size and is not stretched to the label's.
    QCOMPARE(w.Image1->pixmap().size(), QSize(132, 32));
    const QImage bitmap(QStringLiteral(":/image_kal.bmp"));
    // colorCount() is 0 for images without a colour table, so 16 also proves that the resource is
    // still an indexed image.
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
    // QWidget::resize() is clamped to the minimum and maximum sizes. Both being equal, as checked
    // below, leaves one possible size.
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
    // The bare face is checked before the light is drawn. Otherwise a wrong colour read here would
    // also be accepted as the erased state at the end.
    QCOMPARE(background, w.clientArea()->palette().color(QPalette::Button));

    w.drawActivityLight(colour);
    QCOMPARE(screenPixel(w, {220, 90}), colour);         // centre of the disc
    QCOMPARE(screenPixel(w, {210, 90}), colour);         // left edge is inside
    // The disc's columns run from 210 to 229, 20 in all, with the right edge left out as usual for
    // pixel ranges.
    QCOMPARE(screenPixel(w, {230, 90}), background);     // right edge is outside
    // This point is 9 left of and 9 above the centre, about 12.7 away and so beyond the radius of
    // 10, although it lies within the disc's bounding square.
    QCOMPARE(screenPixel(w, {211, 81}), background);     // a disc, not a square

    // repaint() paints at once, where update() would wait for the event loop. The light drawn by
    // drawActivityLight() is not part of that paint, so any repaint wipes it and it has to be
    // drawn again.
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
    // Each call returns a colour and flips the phase, so four calls are two full cycles and end
    // where they began. An odd number would leave it false.
    QVERIFY(w.BlinkPhase);
}

void TestFrontPanel::timerRunsFromCreation()
{
    FrontPanel w(testSettings());
    // Checked without show(): the timer must already run when the window has not appeared yet.
    QVERIFY(w.Timer1->isActive());
    QCOMPARE(w.Timer1->interval(), 1000);
    QCOMPARE(w.Timer1->objectName(), QStringLiteral("Timer1"));
}

void TestFrontPanel::themes_data()
{
    QTest::addColumn<QPalette>("theme");
    QTest::addColumn<bool>("dark");
    QTest::newRow("Qt's default") << QPalette() << false;
    QTest::newRow("light grey") << themePalette(QColor(212, 208, 200), Qt::black) << false;
    QTest::newRow("light, blue text") << themePalette(QColor(246, 245, 244), QColor(0, 0, 80)) << false;
    QTest::newRow("Adwaita-dark") << themePalette(QColor(53, 53, 53), QColor(238, 238, 236)) << true;
    QTest::newRow("darker") << themePalette(QColor(32, 32, 32), Qt::white) << true;
    // A grey of about 125 out of 255. Its lightness falls just short of one half, so it must be
    // treated as dark, while the light grey above, at about 206 out of 255, counts as light.
    QTest::newRow("just below half") << themePalette(QColor::fromHslF(0, 0, 0.49), Qt::white) << true;
}

void TestFrontPanel::themes()
{
    QFETCH(QPalette, theme);
    QFETCH(bool, dark);
    PaletteScope scope;

    // The readings' contrast on Qt's default light palette is the least a theme may give.
    const QColor defaultFace = QPalette().color(QPalette::Button);
    // Both floors are taken before setPalette(), because a default-constructed QPalette follows
    // the application's palette and would give the theme's own face afterwards.
    const double redFloor = contrast(panel::LightRed, defaultFace);
    const double greenFloor = contrast(panel::LightGreen, defaultFace);
    // The floor is checked itself: if it were low, the comparisons further down would pass for a
    // face on which the green can hardly be read.
    QVERIFY2(greenFloor > 4.3, qPrintable(QString::number(greenFloor)));

    QApplication::setPalette(theme);
    FrontPanel w(testSettings());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QColor face = theme.color(QPalette::Button);
    const QColor text = theme.color(QPalette::WindowText);

    const Rendered frequency = rendered(w, w.Label4, panel::LightRed);
    const Rendered gate = rendered(w, w.Label1, panel::LightGreen);
    QVERIFY2(frequency.textInColour, "Label4 is not red");
    QVERIFY2(gate.textInColour, "Label1 is not green");
    // On a dark theme the readings keep their red and green, and the face is what gives way: it
    // becomes LightButtonFace with black text instead of the theme's colours.
    if (dark) {
        QCOMPARE(gate.background, panel::LightButtonFace);
        QVERIFY(hasPixel(w.Label5->grab().toImage(), Qt::black));
    } else {
        // A light theme's own colours, exactly.
        QCOMPARE(gate.background, face);
        QVERIFY(hasPixel(w.Label5->grab().toImage(), text));
        QVERIFY(hasPixel(w.Label6->grab().toImage(), text));
    }
    if (dark) {
        // Only dark themes are held to the floors, less 0.01 for rounding. A light theme keeps its
        // own face, and the contrast follows from that.
        QVERIFY2(contrast(panel::LightRed, frequency.background) >= redFloor - 0.01,
                 qPrintable(QString::number(contrast(panel::LightRed, frequency.background))));
        QVERIFY2(contrast(panel::LightGreen, gate.background) >= greenFloor - 0.01,
                 qPrintable(QString::number(contrast(panel::LightGreen, gate.background))));
    }
}

void TestFrontPanel::paletteChangeAtRunTime_data()
{
    // A comma-separated list of steps, run from left to right on one window that is already shown.
    QTest::addColumn<QString>("change");
    QTest::newRow("application palette to dark") << "dark";
    QTest::newRow("application palette to dark and back") << "dark,light";
    QTest::newRow("style rewrites the labels' palettes") << "labels";
    QTest::newRow("theme reload: both, then a theme change") << "dark,labels,theme";
}

void TestFrontPanel::paletteChangeAtRunTime()
{
    QFETCH(QString, change);
    PaletteScope scope;
    FrontPanel w(testSettings());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    const QPalette dark = themePalette(QColor(53, 53, 53), QColor(238, 238, 236));
    for (const QString &step : change.split(QLatin1Char(','))) {
        // "light" goes back to the palette saved at the start. "labels" overwrites the labels' own
        // palettes and with them their red and green, which the window has to put back without
        // being told.
        if (step == QLatin1String("dark"))
            QApplication::setPalette(dark);
        else if (step == QLatin1String("light"))
            QApplication::setPalette(scope.saved);
        else if (step == QLatin1String("labels"))
            for (QLabel *label : {w.Label4, w.Label1})
                label->setPalette(QApplication::palette());   // as a style does when it polishes
        else if (step == QLatin1String("theme")) {
            // sendEvent() delivers at once and does not take ownership, so an event on the stack
            // is fine here.
            QEvent theme(QEvent::ThemeChange);
            QApplication::sendEvent(&w, &theme);
        }
        // Lets posted palette changes and repaints arrive before the next step, so each step meets
        // a settled window.
        QCoreApplication::processEvents();
    }
    QVERIFY2(rendered(w, w.Label4, panel::LightRed).textInColour, "Label4 lost its red");
    const Rendered gate = rendered(w, w.Label1, panel::LightGreen);
    QVERIFY2(gate.textInColour, "Label1 lost its green");
    QVERIFY2(contrast(panel::LightGreen, gate.background) > 4.3,
             qPrintable(QString::number(contrast(panel::LightGreen, gate.background))));
}

// Run at a scale factor of 2 as well: pixel art must keep its own colours,
// each pixel a block of the same colour.
void TestFrontPanel::bannerStaysSharp()
{
    FrontPanel w(testSettings());
    w.loadBanner();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Converted so that pixel() gives opaque values that compare directly with those of the grab,
    // instead of going through the bitmap's colour table.
    const QImage bitmap = QImage(QStringLiteral(":/image_kal.bmp")).convertToFormat(QImage::Format_RGB32);
    const qreal ratio = w.devicePixelRatioF();
    // Rendered at the screen's ratio, in device pixels.
    const QImage shot = w.grab().toImage();
    QCOMPARE(shot.size(), w.size() * ratio);
    const QPoint origin = w.Image1->mapTo(&w, QPoint(0, 0)) * ratio;
    // Whole ratios are assumed: at 2 each bitmap pixel must fill a block of 2 by 2 device pixels.
    const int block = int(ratio);
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x)
            for (int dy = 0; dy < block; ++dy)
                for (int dx = 0; dx < block; ++dx) {
                    // At ratio 2, bitmap pixel (3, 1) covers the offsets 6 to 7 across and 2 to 3
                    // down from the banner's origin, which is in device pixels too.
                    const QPoint at = origin + QPoint(x * block + dx, y * block + dy);
                    if (shot.pixel(at) != bitmap.pixel(x, y))
                        QFAIL(qPrintable(QStringLiteral("banner pixel %1,%2 at scale %3 is %4, not %5")
                                             .arg(x).arg(y).arg(ratio)
                                             .arg(shot.pixelColor(at).name(), bitmap.pixelColor(x, y).name())));
                }
}

void TestFrontPanel::iconStaysSharp()
{
    panel::setApplicationTitle(QStringLiteral("test"));
    const QImage icon = QImage(QStringLiteral(":/taravox.png")).convertToFormat(QImage::Format_ARGB32);
    for (int factor : {1, 2, 3}) {
        const QImage shown = QGuiApplication::windowIcon().pixmap(icon.size() * factor, 1.0).toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        // QIcon may return a smaller pixmap than asked for but does not enlarge one. The size
        // check therefore fails unless the icon holds pictures of 64 and 96 pixels as well as the
        // 32 of the file.
        QCOMPARE(shown.size(), icon.size() * factor);
        // Integer division maps a block back to its source pixel: at factor 3, columns 6 to 8 all
        // come from column 2.
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                QVERIFY2(shown.pixel(x, y) == icon.pixel(x / factor, y / factor),
                         qPrintable(QStringLiteral("icon at %1x: pixel %2,%3").arg(factor).arg(x).arg(y)));
    }
}

void TestFrontPanel::insistedStateIsLivedWith_data()
{
    QTest::addColumn<Qt::WindowState>("state");
    QTest::addColumn<QString>("name");
    QTest::newRow("fullscreen, as a kiosk") << Qt::WindowFullScreen << "fullscreen";
    QTest::newRow("maximized") << Qt::WindowMaximized << "maximized";
}

void TestFrontPanel::insistedStateIsLivedWith()
{
    QFETCH(Qt::WindowState, state);
    QFETCH(QString, name);
    FrontPanel w(testSettings());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    testcommon::PanelLog log;
    // The order matters: the window handle exists once the window is shown, the log must be
    // listening before the keeper writes to it, and the keeper must be there before the compositor
    // forces its first state.
    new panel::NormalStateKeeper(&w, w.windowHandle());
    InsistingCompositor compositor(w.windowHandle(), state);

    QTRY_COMPARE(log.count(QStringLiteral("the compositor keeps the window ") + name), 1);
    QTRY_VERIFY(w.fillsArea());
    // Long past every retry: the window has stopped asking and logging.
    QTest::qWait(1500);
    // Counts are taken after one long wait and compared after a second. Anything still retrying or
    // logging would raise them in between.
    const int answers = compositor.answers;
    const int lines = int(log.lines.size());
    QTest::qWait(1500);
    QCOMPARE(compositor.answers, answers);
    QCOMPARE(log.lines.size(), lines);
    // Two large states can each be refused RefusalsPerState times, with one answer to spare. A
    // limit of 3 would allow 7 answers.
    QVERIFY2(answers <= 2 * panel::NormalStateKeeper::RefusalsPerState + 1, qPrintable(QString::number(answers)));
    QVERIFY(log.count(QStringLiteral("refusing the fullscreen")) <= panel::NormalStateKeeper::RefusalsPerState);
    QVERIFY(log.count(QStringLiteral("refusing the maximized")) <= panel::NormalStateKeeper::RefusalsPerState);
    QCOMPARE(log.count(QStringLiteral("the compositor keeps")), 1);

    // It goes on painting, in the whole area it was given but its last row:
    // a surface that covers the whole output would be handed to it as it
    // is, and a copy of the screen would show an old frame.
    QVERIFY(w.updatesEnabled());
    // A surface of 800 by 800 would leave the window 800 by 799.
    QCOMPARE(w.size(), w.windowHandle()->geometry().size() - QSize(0, 1));
    QVERIFY(w.width() > panel::OuterSize.width());
    w.writeFrequencyLabel(QStringLiteral("00 049 380 Hz"));
    QTRY_VERIFY(hasPixel(w.screen()->grabWindow(w.winId()).toImage(), panel::LightRed));
    // Unlike drawActivityLight(), this one waits for a paint to come, so the colour is polled for
    // instead of compared at once.
    w.drawActivityLightWithNextPaint(panel::LightGreen);
    QTRY_COMPARE(screenPixel(w, w.activityLightRect().center()), panel::LightGreen);

    // Given the normal state at last, it takes its own size back.
    compositor.setParent(nullptr);
    // The filter must go before the normal state is asked for, or it would answer with the large
    // state again.
    w.windowHandle()->removeEventFilter(&compositor);
    w.windowHandle()->setWindowStates(Qt::WindowNoState);
    QTRY_VERIFY(!w.fillsArea());
    QTRY_COMPARE(w.frameGeometry().size(), panel::OuterSize);
}

void TestFrontPanel::keptLargeShowsPanelCentred_data()
{
    QTest::addColumn<QSize>("area");
    QTest::addColumn<int>("scale");
    QTest::newRow("its own size") << panel::OuterSize << 1;
    QTest::newRow("a little larger") << QSize(800, 300) << 1;
    QTest::newRow("twice, with room over") << QSize(1024, 768) << 2;
    QTest::newRow("three times") << QSize(1280, 1024) << 3;
    // The scale is the largest whole factor that fits both ways. Here 1920 / 423 would allow 4 but
    // 420 / 198 only 2, so the height decides.
    QTest::newRow("wide but short") << QSize(1920, 420) << 2;
}

void TestFrontPanel::keptLargeShowsPanelCentred()
{
    QFETCH(QSize, area);
    QFETCH(int, scale);
    FrontPanel w(testSettings());
    w.loadBanner();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // This has to come before resize(): while the outer size is fixed, the window would not take
    // the new one.
    w.setFillsArea(true);
    w.resize(area);
    QTRY_COMPARE(w.clientArea()->size(), area);

    QCOMPARE(w.panelScale(), scale);
    const QRect panelRect = w.panelRect();
    QCOMPARE(panelRect.size(), panel::OuterSize * scale);
    // One pixel of tolerance, since an odd remainder cannot be halved: 1280 less 3 * 423 leaves
    // 11, which is 5 on one side and 6 on the other.
    QVERIFY(std::abs(panelRect.center().x() - w.clientArea()->rect().center().x()) <= 1);
    QVERIFY(std::abs(panelRect.center().y() - w.clientArea()->rect().center().y()) <= 1);
    // Offsets inside the panel scale with it. In 1024 by 768 the panel starts at (89, 186), so
    // Label4 lands at (89 + 16, 186 + 32) = (105, 218).
    QCOMPARE(w.Label4->pos(), panelRect.topLeft() + QPoint(8, 16) * scale);
    QCOMPARE(QFontInfo(w.Label4->font()).pixelSize(), 43 * scale);
    QCOMPARE(w.Image1->pixmap().size(), QSize(132, 32) * scale);
    QCOMPARE(w.activityLightRect(), QRect(panelRect.topLeft() + panel::LightTopLeft * scale,
                                          QSize(panel::LightDiameter, panel::LightDiameter) * scale));

    // Fully painted: the face all round the panel, the digits in it.
    const QImage shot = w.clientArea()->grab().toImage();
    const QColor face = w.clientArea()->palette().color(QPalette::Button);
    for (QPoint corner : {QPoint(0, 0), QPoint(area.width() - 1, 0), QPoint(0, area.height() - 1),
                          QPoint(area.width() - 1, area.height() - 1)})
        QCOMPARE(shot.pixelColor(corner), face);
    // Cropped to Label4, so that red elsewhere on the panel cannot pass for its digits.
    QVERIFY(hasPixel(shot.copy(w.Label4->geometry()), panel::LightRed));

    // Leaving the large state must undo the scaling completely: the same window goes back to its
    // fixed size and original positions.
    w.setFillsArea(false);
    QTRY_COMPARE(w.frameGeometry().size(), panel::OuterSize);
    QCOMPARE(w.panelScale(), 1);
    QCOMPARE(w.Label4->pos(), QPoint(8, 16));
}

// Creates a QApplication, which widgets need. The moc output is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestFrontPanel)
#include "tst_front_panel.moc"
