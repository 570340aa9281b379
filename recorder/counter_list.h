// taravox_read --list: the counters present, one a line, for choosing one
// with --usb or --serial and for seeing which program holds which.
#pragma once

#include <QList>
#include <QString>

namespace recorder {

struct ListedCounter {
    enum class Link { Usb, Serial };
    Link link = Link::Usb;
    QString port;       // USB: "1-2.3", as the kernel names it; serial: /dev/serial/by-id/NAME
    QString serialNumber;   // USB only, where the counter reports one
    QString node;       // /dev/hidrawN; /dev/ttyUSB0
    qint64 holderPid = 0;   // 0: free, or nobody this user may see
    QString holderName;

    // "usb 1-2 TX1002 /dev/hidraw1 free", "serial /dev/serial/by-id/… /dev/ttyUSB0 held by 812 (taravox_read)"
    QString line() const;
};

// The USB counters (04D8:A001) and the serial ports that are USB adapters,
// in the system's order. Nothing is opened: the holders come from /proc.
QList<ListedCounter> listCounters();

// What holding a node means: our programs lock the hidraw node they read
// (flock), which /proc/locks shows to every user; a serial port is held by
// whoever has it open, found in /proc/*/fd where this user may look.
enum class Holding { Locked, OpenOrLocked };

// The process holding this device node: its pid, or 0; its name in *name.
qint64 holderOf(const QString &node, Holding holding, QString *name = nullptr);

}  // namespace recorder
