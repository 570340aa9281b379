// The one window both read-out programs show: the big frequency digits, the
// gate caption and reading, the credit line, the banner, the activity light,
// the one-second timer and the fixed outer size. What goes into the labels and
// when is each program's business; this class only knows how to show it.
#pragma once

#include <QColor>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

class QLabel;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lcPanel)   // "taravox.panel": every label write, at debug level

namespace panel {

// Texts the programs write into the labels.
inline const QString IdleFrequencyText = QStringLiteral("00 000 000 Hz");
inline const QString NotDefinedText = QStringLiteral("non d\u00e9finie");
inline const QString NotConnectedText = QStringLiteral("interface non connect\u00e9e");
inline const QString ConnectedText = QStringLiteral("interface connect\u00e9");       // after a device change
inline const QString ConnectedTickText = QStringLiteral("interface connect\u00e9e");  // at an active tick

// Colours of the activity light.
inline const QColor LightRed{255, 0, 0};
inline const QColor LightGreen{0, 128, 0};
inline const QColor LightYellow{255, 255, 0};

// Where the light sits, in client pixels.
inline constexpr QPoint LightTopLeft{210, 80};
inline constexpr int LightDiameter = 20;

// Both programs end up with this outer size, whatever their designed client area.
inline constexpr QSize OuterSize{423, 198};

// The window's colours: the system's button face and window text, unless the
// system's button face is dark. The readings' red and green were chosen for
// a light face (the green gate text on a dark one falls to about 2:1
// contrast), so a dark theme gets this light face and black text instead.
inline const QColor LightButtonFace{240, 240, 240};
struct PanelColours {
    QColor buttonFace;
    QColor windowText;
};
PanelColours panelColours(const QPalette &system);

struct WindowSettings {
    QString caption;
    QPoint position;          // outer top-left on the screen
};

// Sets the application's title (the name the desktop shows for the process).
void setApplicationTitle(const QString &title);

class PanelSurface;

class FrontPanel : public QMainWindow {
    Q_OBJECT
public:
    explicit FrontPanel(const WindowSettings &settings, QWidget *parent = nullptr);
    ~FrontPanel() override;

    // Designer names, owned by the window for the whole run.
    QLabel *Label4 = nullptr;   // frequency reading
    QLabel *Label5 = nullptr;   // "durée de mesure:"
    QLabel *Label1 = nullptr;   // gate reading or link state
    QLabel *Label6 = nullptr;   // credit line
    QLabel *Image1 = nullptr;   // banner
    QTimer *Timer1 = nullptr;   // 1000 ms, running from creation

    // One bit of blink state; idle ticks leave it alone.
    bool BlinkPhase = true;

    void writeFrequencyLabel(const QString &text);   // Label4
    void writeGateLabel(const QString &text);        // Label1

    // Paints the disc onto the window surface now. It is not part of what the
    // window paints by itself, so any later repaint of that area removes it.
    void drawActivityLight(const QColor &colour);
    // The same disc, painted with the window's next paint: it reaches the
    // screen together with what the labels show by then.
    void drawActivityLightWithNextPaint(const QColor &colour);
    // Where the disc goes, in client pixels.
    QRect activityLightRect() const;
    // Toggles BlinkPhase and gives green for 0, yellow for 1.
    QColor nextActiveColour();

    // Puts the banner bitmap "image_kal" into Image1.
    void loadBanner();

    // The client area: labels, banner and light live here, below any menu bar.
    QWidget *clientArea() const;

    // For a compositor that keeps the window large: the window takes any size
    // it is given and shows the panel centred in it, on the panel's face, at
    // the largest whole scale that fits. Off, the fixed size holds again.
    void setFillsArea(bool fills);
    bool fillsArea() const { return fillsArea_; }
    // The panel's 423 x 198 in client pixels, and its whole scale factor.
    QRect panelRect() const;
    int panelScale() const { return scale_; }

public Q_SLOTS:
    // Keeps the outer size at 423 x 198, frame included where a window manager adds one.
    void FormResize();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Sets the window's colours from the application's palette and puts the
    // readings' own colours back; themes and styles may rewrite any palette.
    void applyColours();
    void showBanner();
    friend class PanelSurface;
    void placeControls();

    // A control where the design puts it, with the pixel size of its font.
    struct Placement {
        QWidget *widget;
        QRect designed;
        int fontPixels;   // 0 where it has no text
    };
    std::vector<Placement> placements_;
    QPoint origin_;   // the panel's top-left in the client area
    int scale_ = 1;
    bool fillsArea_ = false;

    PanelSurface *surface_ = nullptr;
    bool bannerLoaded_ = false;
    bool applyingColours_ = false;
    bool keepsNormalState_ = false;
};

}  // namespace panel
