/*
 * Closes the window whenever received fires; the watcher is its child and is deleted with it.
 */
#include "close_on_signals.h"

#include "termination_signals.h"

#include <QWidget>

namespace panel {

void closeOnTerminationSignals(QWidget &window)
{
    auto *signals_ = new termination::TerminationSignals(&window);
    QObject::connect(signals_, &termination::TerminationSignals::received, &window, [&window] { window.close(); });
}

}  // namespace panel
