#include "front_panel.h"

#include "normal_state.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QIcon>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWindow>

#include <cmath>

Q_LOGGING_CATEGORY(lcPanel, "taravox.panel", QtInfoMsg)

namespace panel {

namespace {

// The read-out was designed for fonts a Linux desktop rarely has; each family
// list names the design's font first and what stands in for it after. Only
// installed families are named: every missing one costs a font-matching round
// at start-up before the stand-in is found.
QFont designFont(const QStringList &families, int pixelSize, bool bold)
{
    static const QStringList installed = QFontDatabase::families();
    QStringList usable;
    for (const QString &family : families)
        if (installed.contains(family, Qt::CaseInsensitive))
            usable.append(family);
    QFont font;
    font.setFamilies(usable.isEmpty() ? families : usable);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

const QStringList ReadoutFamilies{QStringLiteral("Terminal"), QStringLiteral("DejaVu Sans Mono")};
const QStringList ArialFamilies{QStringLiteral("Arial"), QStringLiteral("Liberation Sans")};
const QStringList DefaultFamilies{QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")};

// With the format named, Qt decodes with its built-in reader rather than
// loading every image and icon plugin to ask which one knows the file.
QImage resourceImage(const QString &path, const char *format)
{
    return QImage(path, format);
}

// The banner and the icon are pixel art: at a scale factor of 2 each pixel
// becomes a 2 x 2 block rather than being smoothed into colours it never had.
// Fractional factors round up to the next whole one; Qt's own scaling of the
// last step is then a reduction, which keeps the edges.
QImage enlarged(const QImage &image, int factor)
{
    return factor == 1 ? image : image.scaled(image.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QPixmap pixelArt(const QImage &image, qreal devicePixelRatio, int scale)
{
    const int factor = std::max(1, int(std::ceil(devicePixelRatio - 0.01)));
    QPixmap pixmap = QPixmap::fromImage(enlarged(image, factor * scale));
    pixmap.setDevicePixelRatio(factor);
    return pixmap;
}

// Labels with a colour of their own carry it here; the others show the
// window's text colour.
constexpr char ReadingColour[] = "taravoxReadingColour";

QLabel *makeLabel(QWidget *parent, const QString &name, QPoint at, QSize designed, const QString &text,
                  const QFont &font, const QColor &colour)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(font);
    label->setAutoFillBackground(true);   // opaque, in the window's colour
    label->setBackgroundRole(QPalette::Button);
    // On a button-face background Qt would pick the button-text role for the
    // text and ignore the colour below.
    label->setForegroundRole(QPalette::WindowText);
    if (colour.isValid()) {
        label->setProperty(ReadingColour, colour);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, colour);
        label->setPalette(p);
    }
    label->setGeometry(QRect(at, designed));
    label->setText(text);
    label->adjustSize();
    return label;
}

}  // namespace

PanelColours panelColours(const QPalette &system)
{
    const QColor face = system.color(QPalette::Button);
    if (face.lightnessF() < 0.5)
        return {LightButtonFace, QColor(Qt::black)};
    return {face, system.color(QPalette::WindowText)};
}

void setApplicationTitle(const QString &title)
{
    // Not the display name: Qt would append that to every window caption.
    QCoreApplication::setApplicationName(title);
    // Sharp at the whole scale factors a desktop uses; a title bar or task
    // bar that wants another size gets the nearest one.
    const QImage image = resourceImage(QStringLiteral(":/taravox.png"), "PNG");
    QIcon icon;
    for (int factor = 1; factor <= 4; ++factor)
        icon.addPixmap(QPixmap::fromImage(enlarged(image, factor)));
    QGuiApplication::setWindowIcon(icon);
}

// The client area. It paints the activity light only while a tick asks for
// it, so the disc behaves like ink on the window: gone at the next repaint.
class PanelSurface : public QWidget {
public:
    explicit PanelSurface(FrontPanel *panel) : QWidget(panel), panel_(panel) {}

    void paintLightNow(const QColor &colour)
    {
        pending_ = colour;
        repaint(panel_->activityLightRect());
        pending_.reset();
    }

    // A synchronous repaint would also flush every label written since the
    // last paint, showing for a moment texts the tick is about to replace.
    void paintLightWithNextPaint(const QColor &colour)
    {
        pending_ = colour;
        update(panel_->activityLightRect());
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        const QRect light = panel_->activityLightRect();
        if (pending_ && event->rect().intersects(light)) {
            QPainter painter(this);
            painter.setPen(Qt::NoPen);
            painter.setBrush(*pending_);
            painter.drawEllipse(light);
            pending_.reset();
        }
        if (!sized_) {
            // Frame margins are only known once the window is on screen.
            sized_ = true;
            QTimer::singleShot(0, panel_, &FrontPanel::FormResize);
        }
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        panel_->placeControls();
    }

private:
    FrontPanel *panel_;
    std::optional<QColor> pending_;
    bool sized_ = false;
};

FrontPanel::FrontPanel(const WindowSettings &settings, QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(settings.caption);
    setFont(designFont(DefaultFamilies, 11, false));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    surface_ = new PanelSurface(this);
    surface_->setBackgroundRole(QPalette::Button);
    surface_->setAutoFillBackground(true);
    setCentralWidget(surface_);

    Label4 = makeLabel(surface_, QStringLiteral("Label4"), {8, 16}, {390, 40}, IdleFrequencyText,
                       designFont(ReadoutFamilies, 43, true), LightRed);
    Label5 = makeLabel(surface_, QStringLiteral("Label5"), {8, 80}, {178, 24}, QStringLiteral("dur\u00e9e de mesure:"),
                       designFont(ArialFamilies, 21, true), QColor());
    Label1 = makeLabel(surface_, QStringLiteral("Label1"), {16, 104}, {112, 24}, NotDefinedText,
                       designFont(ArialFamilies, 21, true), LightGreen);
    Label6 = makeLabel(surface_, QStringLiteral("Label6"), {280, 120}, {105, 16}, QStringLiteral("\u00a9 Taravox"),
                       designFont(ArialFamilies, 13, true), QColor());
    for (QLabel *label : {Label4, Label1})
        label->installEventFilter(this);
    applyColours();

    Image1 = new QLabel(surface_);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);   // unscaled, at the top-left corner
    Image1->setGeometry(256, 72, 153, 33);
    for (QLabel *label : {Label4, Label5, Label1, Label6})
        placements_.push_back({label, label->geometry(), label->font().pixelSize()});
    placements_.push_back({Image1, Image1->geometry(), 0});

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer1->start();

    move(settings.position);
    setFixedSize(OuterSize);
}

FrontPanel::~FrontPanel() = default;

void FrontPanel::writeFrequencyLabel(const QString &text)
{
    qCDebug(lcPanel).noquote() << "Label4 =" << text;
    Label4->setText(text);
    Label4->adjustSize();
}

void FrontPanel::writeGateLabel(const QString &text)
{
    qCDebug(lcPanel).noquote() << "Label1 =" << text;
    Label1->setText(text);
    Label1->adjustSize();
}

void FrontPanel::drawActivityLight(const QColor &colour)
{
    qCDebug(lcPanel).noquote() << "light =" << colour.name();
    surface_->paintLightNow(colour);
}

void FrontPanel::drawActivityLightWithNextPaint(const QColor &colour)
{
    qCDebug(lcPanel).noquote() << "light =" << colour.name();
    surface_->paintLightWithNextPaint(colour);
}

QRect FrontPanel::activityLightRect() const
{
    return QRect(origin_ + LightTopLeft * scale_, QSize(LightDiameter, LightDiameter) * scale_);
}

QRect FrontPanel::panelRect() const
{
    return QRect(origin_, OuterSize * scale_);
}

void FrontPanel::setFillsArea(bool fills)
{
    if (fills == fillsArea_)
        return;
    fillsArea_ = fills;
    if (fills) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        FormResize();
    }
    placeControls();
}

// Whole factors only: the banner stays pixel art and the fonts keep their
// hinting, as at a desktop's whole scale factors. Outside the kept-large
// state the panel is the client area itself.
void FrontPanel::placeControls()
{
    const QSize area = surface_->size();
    int scale = 1;
    QPoint origin;
    if (fillsArea_) {
        scale = std::max(1, std::min(area.width() / OuterSize.width(), area.height() / OuterSize.height()));
        origin = QPoint(std::max(0, (area.width() - OuterSize.width() * scale) / 2),
                        std::max(0, (area.height() - OuterSize.height() * scale) / 2));
    }
    if (scale == scale_ && origin == origin_)
        return;
    scale_ = scale;
    origin_ = origin;
    for (const Placement &p : placements_) {
        if (p.fontPixels) {
            QFont font = p.widget->font();
            font.setPixelSize(p.fontPixels * scale);
            p.widget->setFont(font);
        }
        p.widget->setGeometry(QRect(origin + p.designed.topLeft() * scale, p.designed.size() * scale));
        if (p.fontPixels)
            p.widget->adjustSize();
    }
    showBanner();
    surface_->update();
}

QColor FrontPanel::nextActiveColour()
{
    BlinkPhase = !BlinkPhase;
    return BlinkPhase ? LightYellow : LightGreen;
}

void FrontPanel::loadBanner()
{
    bannerLoaded_ = true;
    showBanner();
}

void FrontPanel::showBanner()
{
    if (bannerLoaded_)
        Image1->setPixmap(pixelArt(resourceImage(QStringLiteral(":/image_kal.bmp"), "BMP"), devicePixelRatioF(), scale_));
}

void FrontPanel::applyColours()
{
    if (applyingColours_ || !Label1)   // not before the labels are made
        return;
    applyingColours_ = true;
    const QPalette system = QApplication::palette(this);
    const PanelColours colours = panelColours(system);
    if (colours.buttonFace == system.color(QPalette::Button)) {
        // A light theme: the window keeps following it.
        if (testAttribute(Qt::WA_SetPalette))
            setPalette(QPalette());
    } else {
        QPalette light = system;
        for (QPalette::ColorRole role : {QPalette::Button, QPalette::Window, QPalette::Base})
            light.setColor(role, colours.buttonFace);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            light.setColor(role, colours.windowText);
        if (light != palette())
            setPalette(light);
    }
    for (QLabel *label : {Label4, Label1}) {
        const QColor own = label->property(ReadingColour).value<QColor>();
        QPalette p = label->palette();
        if (p.color(QPalette::WindowText) == own && p.isBrushSet(QPalette::Active, QPalette::WindowText))
            continue;
        p.setColor(QPalette::WindowText, own);
        label->setPalette(p);
    }
    applyingColours_ = false;
}

QWidget *FrontPanel::clientArea() const
{
    return surface_;
}

void FrontPanel::FormResize()
{
    if (fillsArea_)
        return;
    QMargins frame;
    if (const QWindow *w = windowHandle())
        frame = w->frameMargins();
    const QSize client(OuterSize.width() - frame.left() - frame.right(),
                       OuterSize.height() - frame.top() - frame.bottom());
    if (minimumSize() != client || maximumSize() != client)
        setFixedSize(client);
    else if (size() != client)
        resize(client);
}

bool FrontPanel::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        applyColours();
        break;
    case QEvent::ScreenChangeInternal:   // another scale factor, maybe
        showBanner();
        break;
    default:
        break;
    }
    return handled;
}

bool FrontPanel::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        if (watched->isWidgetType())
            applyColours();
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void FrontPanel::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!keepsNormalState_ && windowHandle() && QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        keepsNormalState_ = true;
        new NormalStateKeeper(this, windowHandle());
    }
}

void FrontPanel::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    FormResize();
}

void FrontPanel::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    FormResize();   // a window manager reports its frame around the time it places the window
}

}  // namespace panel
