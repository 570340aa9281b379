#include "front_panel.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWindow>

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
QPixmap resourcePixmap(const QString &path, const char *format)
{
    return QPixmap::fromImage(QImage(path, format));
}

QLabel *makeLabel(QWidget *parent, const QString &name, QPoint at, QSize designed, const QString &text,
                  const QFont &font, const QColor &colour)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(font);
    label->setAutoFillBackground(true);   // opaque, in the window's colour
    // On a button-face background Qt would pick the button-text role for the
    // text and ignore the colour below.
    label->setForegroundRole(QPalette::WindowText);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    label->setGeometry(QRect(at, designed));
    label->setText(text);
    label->adjustSize();
    return label;
}

}  // namespace

void setApplicationTitle(const QString &title)
{
    // Not the display name: Qt would append that to every window caption.
    QCoreApplication::setApplicationName(title);
    QGuiApplication::setWindowIcon(QIcon(resourcePixmap(QStringLiteral(":/taravox.png"), "PNG")));
}

// The client area. It paints the activity light only while a tick asks for
// it, so the disc behaves like ink on the window: gone at the next repaint.
class PanelSurface : public QWidget {
public:
    explicit PanelSurface(FrontPanel *panel) : QWidget(panel), panel_(panel) {}

    void paintLightNow(const QColor &colour)
    {
        pending_ = colour;
        repaint(QRect(LightTopLeft, QSize(LightDiameter, LightDiameter)));
        pending_.reset();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (pending_) {
            QPainter painter(this);
            painter.setPen(Qt::NoPen);
            painter.setBrush(*pending_);
            painter.drawEllipse(QRect(LightTopLeft, QSize(LightDiameter, LightDiameter)));
        }
        if (!sized_) {
            // Frame margins are only known once the window is on screen.
            sized_ = true;
            QTimer::singleShot(0, panel_, &FrontPanel::FormResize);
        }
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

    const QColor windowText = palette().color(QPalette::WindowText);
    Label4 = makeLabel(surface_, QStringLiteral("Label4"), {8, 16}, {390, 40}, IdleFrequencyText,
                       designFont(ReadoutFamilies, 43, true), LightRed);
    Label5 = makeLabel(surface_, QStringLiteral("Label5"), {8, 80}, {178, 24}, QStringLiteral("dur\u00e9e de mesure:"),
                       designFont(ArialFamilies, 21, true), windowText);
    Label1 = makeLabel(surface_, QStringLiteral("Label1"), {16, 104}, {112, 24}, NotDefinedText,
                       designFont(ArialFamilies, 21, true), LightGreen);
    Label6 = makeLabel(surface_, QStringLiteral("Label6"), {280, 120}, {105, 16}, QStringLiteral("\u00a9 Taravox"),
                       designFont(ArialFamilies, 13, true), windowText);

    Image1 = new QLabel(surface_);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);   // unscaled, at the top-left corner
    Image1->setGeometry(256, 72, 153, 33);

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

QColor FrontPanel::nextActiveColour()
{
    BlinkPhase = !BlinkPhase;
    return BlinkPhase ? LightYellow : LightGreen;
}

void FrontPanel::loadBanner()
{
    Image1->setPixmap(resourcePixmap(QStringLiteral(":/image_kal.bmp"), "BMP"));
}

QWidget *FrontPanel::clientArea() const
{
    return surface_;
}

void FrontPanel::FormResize()
{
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
