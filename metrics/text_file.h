// The metrics written to a file after each poll, for node_exporter's
// textfile collector: a whole new file each time, written under a name
// nobody can guess or have made first and put in place by rename(2), so that
// a scrape never reads half of one.
#pragma once

#include "row_sink.h"
#include "tally.h"

#include <QString>

#include <sys/types.h>

namespace metrics {

class TextFile : public rows::RowSink {
public:
    TextFile(QString path, Tally tally);

    // Writes the file once before the first poll: a folder that cannot be
    // written to is found out at the start.
    bool start(QString &error) override;
    void take(const rows::Row &row) override;

private:
    bool write(QString &error) const;

    QString path_;
    Tally tally_;
    mode_t mode_;            // 0666 less the umask, as for any new file
    bool failing_ = false;   // said once, until it works again
};

}  // namespace metrics
