#include "normal_state.h"

#include "front_panel.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace panel {

NormalStateKeeper::NormalStateKeeper(QWidget *window, QWindow *handle)
    : QObject(window), window_(window), handle_(handle), frame_(handle->frameMargins())
{
    retry_.setInterval(200);
    connect(&retry_, &QTimer::timeout, this, &NormalStateKeeper::askForNormal);
    handle_->installEventFilter(this);
}

bool NormalStateKeeper::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == handle_ && event->type() == QEvent::Expose)
        redrawWhenFrameChanged();
    // Only a spontaneous state change is one the compositor has configured;
    // the title bar's own request comes first as a plain one, before anything
    // was sent.
    if (watched != handle_ || event->type() != QEvent::WindowStateChange || !event->spontaneous())
        return false;
    const Qt::WindowStates states = handle_->windowStates();
    if (states & Qt::WindowFullScreen) {
        qCDebug(lcPanel) << "refusing the fullscreen state";
        window_->setUpdatesEnabled(true);   // the frame that takes the state is allowed
        retry_.start();
        // Queued, so that the frame goes first.
        QMetaObject::invokeMethod(this, &NormalStateKeeper::askForNormal, Qt::QueuedConnection);
    } else if (states & Qt::WindowMaximized) {
        qCDebug(lcPanel) << "refusing the maximized state";
        window_->setUpdatesEnabled(false);
        handle_->setWindowStates(Qt::WindowFullScreen);
    } else if (retry_.isActive()) {
        retry_.stop();
        window_->setUpdatesEnabled(true);
    }
    redrawWhenFrameChanged();
    return false;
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

void NormalStateKeeper::askForNormal()
{
    handle_->setWindowStates(Qt::WindowNoState);
}

}  // namespace panel
