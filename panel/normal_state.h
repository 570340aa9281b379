// Keeps a fixed-size top-level window in its normal state on Wayland, as far
// as the compositor lets it.
#pragma once

#include <QElapsedTimer>
#include <QMargins>
#include <QObject>
#include <QSize>
#include <QTimer>

class QWindow;

namespace panel {

class FrontPanel;

// An xdg-shell compositor that has configured a window as maximized ends the
// connection at the window's next frame unless that frame fills the whole
// maximized area; a window that cannot change its size has no such frame.
// Qt acknowledges the state and draws its next frame on its own, whether the
// maximize came from its title-bar button or from the compositor, so asking
// for the normal state again is too late by one frame. Instead, as soon as Qt
// reports the maximized state this holds back every frame and steps through
// the fullscreen state, in which a smaller frame is allowed, and from there
// asks for the normal state. A fullscreen state the compositor offers is
// handed back the same way.
//
// Some compositors keep every window large whatever it asks: a kiosk keeps it
// fullscreen from its first configure on, a tiling one fills a tile with it.
// Each request for the normal state is answered with the same state again, at
// once and for ever, sometimes after granting it for a moment. So a state is
// refused only a few times within a short while; when the compositor has sent
// it again that often, or has not answered the requests at all, the window
// stops asking, takes the area it is given and shows the panel in it, until
// the compositor itself gives the normal state.
//
// Qt leaves out its title bar and frame in the fullscreen state and puts them
// back in the normal one. Each time the surface's buffer changes size with
// them, and Qt starts drawing into a new, black buffer; the widgets, whose
// own size has not changed, would draw into it only what changed since, and
// the window would show black around the menu bar and the light. So whenever
// the frame changes, every widget of the window is drawn again.
class NormalStateKeeper : public QObject {
public:
    NormalStateKeeper(FrontPanel *window, QWindow *handle);

    // How often a compositor may send one state within the window below
    // before the window lives with it.
    static constexpr int RefusalsPerState = 2;
    static constexpr int RefusalWindowMs = 3000;
    // How often a request for the normal state is repeated without an answer.
    static constexpr int UnansweredRequests = 5;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void configuredLarge(Qt::WindowState state);
    void configuredNormal();
    void refuse(Qt::WindowState state);
    void liveWith(Qt::WindowState state, bool first);
    void askForNormal();
    void askAgain();
    void redrawWhenFrameChanged();
    // The size a window living with a large state takes in the area it is
    // given, frame excluded: never one whose buffer covers the whole output.
    static QSize clearOfWholeOutput(QSize area, QSize output, const QMargins &frame);

    FrontPanel *window_;
    QWindow *handle_;
    QMargins frame_;
    // The compositor drops a request to leave fullscreen that reaches it
    // before the frame which took that state, and Qt may send the request
    // first; it is repeated until the compositor reports the normal state.
    QTimer retry_;
    int unanswered_ = 0;
    // Refusals of each large state since the first of them in the window.
    struct Refusals {
        int count = 0;
        QElapsedTimer since;
    };
    Refusals fullScreen_;
    Refusals maximized_;
    bool livingWithIt_ = false;
};

}  // namespace panel
