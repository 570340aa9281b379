#include "normal_state.h"

#include "front_panel.h"

#include <QEvent>
#include <QScreen>
#include <QWindow>

namespace panel {

NormalStateKeeper::NormalStateKeeper(FrontPanel *window, QWindow *handle)
    : QObject(window), window_(window), handle_(handle), frame_(handle->frameMargins())
{
    retry_.setInterval(200);
    connect(&retry_, &QTimer::timeout, this, &NormalStateKeeper::askAgain);
    handle_->installEventFilter(this);
}

bool NormalStateKeeper::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != handle_)
        return false;
    if (event->type() == QEvent::Expose)
        redrawWhenFrameChanged();
    // Only a spontaneous state change is one the compositor has configured;
    // the title bar's own request comes first as a plain one, before anything
    // was sent.
    if (event->type() != QEvent::WindowStateChange || !event->spontaneous())
        return false;
    const Qt::WindowStates states = handle_->windowStates();
    if (states & Qt::WindowFullScreen)
        configuredLarge(Qt::WindowFullScreen);
    else if (states & Qt::WindowMaximized)
        configuredLarge(Qt::WindowMaximized);
    else
        configuredNormal();
    redrawWhenFrameChanged();
    return false;
}

void NormalStateKeeper::configuredLarge(Qt::WindowState state)
{
    if (livingWithIt_)
        return;
    Refusals &refusals = state == Qt::WindowFullScreen ? fullScreen_ : maximized_;
    if (!refusals.since.isValid() || refusals.since.hasExpired(RefusalWindowMs)) {
        refusals.count = 0;
        refusals.since.start();
    }
    // Once it has been lived with, the state may come back after a normal
    // state the compositor granted late; it is lived with again, unlogged.
    if (++refusals.count > RefusalsPerState)
        liveWith(state, refusals.count == RefusalsPerState + 1);
    else
        refuse(state);
}

// A normal state granted for a moment between two large ones counts for
// nothing: some compositors grant the request and impose the state again.
void NormalStateKeeper::configuredNormal()
{
    if (retry_.isActive()) {
        retry_.stop();
        window_->setUpdatesEnabled(true);
    }
    if (livingWithIt_) {
        livingWithIt_ = false;
        window_->setFillsArea(false);
    }
}

void NormalStateKeeper::refuse(Qt::WindowState state)
{
    if (state == Qt::WindowFullScreen) {
        qCDebug(lcPanel) << "refusing the fullscreen state";
        window_->setUpdatesEnabled(true);   // the frame that takes the state is allowed
        unanswered_ = 0;
        retry_.start();
        // Queued, so that the frame goes first.
        QMetaObject::invokeMethod(this, &NormalStateKeeper::askForNormal, Qt::QueuedConnection);
    } else {
        qCDebug(lcPanel) << "refusing the maximized state";
        window_->setUpdatesEnabled(false);
        handle_->setWindowStates(Qt::WindowFullScreen);
    }
}

void NormalStateKeeper::liveWith(Qt::WindowState state, bool first)
{
    if (first)
        qCDebug(lcPanel).noquote() << "the compositor keeps the window"
                                   << (state == Qt::WindowFullScreen ? "fullscreen" : "maximized")
                                   << "whatever it asks: showing the panel in the area it is given";
    livingWithIt_ = true;
    retry_.stop();
    window_->setUpdatesEnabled(true);
    window_->setFillsArea(true);
    // Qt held the window to its fixed size when it applied the configures so
    // far, and applies no old one again; later ones it applies as they come.
    // Asking once more for the normal state, to be configured again, would
    // start over with a compositor that grants it for a moment.
    if (const QScreen *screen = handle_->screen()) {
        QSize area = state == Qt::WindowFullScreen
                         ? screen->geometry().size()
                         : screen->availableGeometry().size().shrunkBy(handle_->frameMargins());
        window_->resize(clearOfWholeOutput(area, screen->geometry().size(), handle_->frameMargins()));
    }
}

// A wlroots kiosk hands a surface that covers its whole output straight to
// the output, without composing a frame of its own; a copy of its screen (a
// screenshot, a remote desktop) then shows the frame it last composed, for
// as long as the surface keeps covering it. One row short of the output,
// every frame is composed, at the cost of a row of the compositor's
// background at the bottom.
QSize NormalStateKeeper::clearOfWholeOutput(QSize area, QSize output, const QMargins &frame)
{
    if (area.grownBy(frame) == output)
        area.setHeight(area.height() - 1);
    return area;
}

void NormalStateKeeper::askForNormal()
{
    if (!livingWithIt_)
        handle_->setWindowStates(Qt::WindowNoState);
}

void NormalStateKeeper::askAgain()
{
    if (++unanswered_ > UnansweredRequests)
        liveWith(Qt::WindowFullScreen, true);   // only a fullscreen refusal is repeated
    else
        askForNormal();
}

void NormalStateKeeper::redrawWhenFrameChanged()
{
    const QMargins frame = handle_->frameMargins();
    if (frame == frame_)
        return;
    qCDebug(lcPanel) << "drawing the whole window in its new frame" << frame;
    frame_ = frame;
    // An update of the window alone would leave out its opaque children,
    // which Qt takes to be still in the buffer.
    window_->update();
    for (QWidget *child : window_->findChildren<QWidget *>())
        child->update();
}

}  // namespace panel
