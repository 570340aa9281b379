// The windows' answer to SIGINT, SIGTERM and SIGHUP.
#pragma once

class QWidget;

namespace panel {

// Closes the window on those signals as the user closing it would: its close
// handler runs, the event loop ends and the program exits with status 0.
void closeOnTerminationSignals(QWidget &window);

}  // namespace panel
