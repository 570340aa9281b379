// Keeps a fixed-size top-level window in its normal state on Wayland.
#pragma once

#include <QMargins>
#include <QObject>
#include <QTimer>

class QWidget;
class QWindow;

namespace panel {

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
// Qt leaves out its title bar and frame in the fullscreen state and puts them
// back in the normal one. Each time the surface's buffer changes size with
// them, and Qt starts drawing into a new, black buffer; the widgets, whose
// own size has not changed, would draw into it only what changed since, and
// the window would show black around the menu bar and the light. So whenever
// the frame changes, every widget of the window is drawn again.
class NormalStateKeeper : public QObject {
public:
    NormalStateKeeper(QWidget *window, QWindow *handle);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void askForNormal();
    void redrawWhenFrameChanged();

    QWidget *window_;
    QWindow *handle_;
    QMargins frame_;
    // The compositor drops a request to leave fullscreen that reaches it
    // before the frame which took that state, and Qt may send the request
    // first; it is repeated until the compositor reports the normal state.
    QTimer retry_;
};

}  // namespace panel
