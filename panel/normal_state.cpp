#include "normal_state.h"

#include "front_panel.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace panel {

NormalStateKeeper::NormalStateKeeper(QWidget *window, QWindow *handle)
    : QObject(window), window_(window), handle_(handle)
{
    retry_.setInterval(200);
    connect(&retry_, &QTimer::timeout, this, &NormalStateKeeper::askForNormal);
    handle_->installEventFilter(this);
}

bool NormalStateKeeper::eventFilter(QObject *watched, QEvent *event)
{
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
        // Back at its own size the window has a new buffer, which only what
        // changed since would otherwise be drawn into.
        window_->update();
    }
    return false;
}

void NormalStateKeeper::askForNormal()
{
    handle_->setWindowStates(Qt::WindowNoState);
}

}  // namespace panel
