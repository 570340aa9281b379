#include "counter_list.h"

#include "counter_link.h"

#include <QDir>
#include <QFile>

#include <libudev.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

namespace recorder {

namespace {

QString text(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

bool isTheCounter(udev_device *hidraw)
{
    udev_device *hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const QString id = hid ? text(udev_device_get_property_value(hid, "HID_ID")).toUpper() : QString();
    // "0003:000004D8:0000A001": bus, vendor, product
    const QStringList parts = id.split(QLatin1Char(':'));
    bool vendorOk = false, productOk = false;
    return parts.size() == 3 && parts[1].toUInt(&vendorOk, 16) == usb::CounterVendorId
        && parts[2].toUInt(&productOk, 16) == usb::CounterProductId && vendorOk && productOk;
}

void addUsbCounters(QList<ListedCounter> &list)
{
    const std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context)
        return;
    const std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> e(udev_enumerate_new(context.get()),
                                                                          &udev_enumerate_unref);
    if (!e)
        return;
    udev_enumerate_add_match_subsystem(e.get(), "hidraw");
    udev_enumerate_scan_devices(e.get());
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        udev_device *dev = udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry));
        if (!dev)
            continue;
        if (isTheCounter(dev) && udev_device_get_devnode(dev)) {
            ListedCounter c;
            c.node = text(udev_device_get_devnode(dev));
            if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
                c.port = text(udev_device_get_sysname(usb));
                c.serialNumber = text(udev_device_get_sysattr_value(usb, "serial")).trimmed();
            }
            c.holderPid = holderOf(c.node, Holding::Locked, &c.holderName);
            list << c;
        }
        udev_device_unref(dev);
    }
}

// udev names each USB serial adapter here after its maker, model and
// serial number: a name that stays when the adapter moves to another port.
void addSerialAdapters(QList<ListedCounter> &list)
{
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    for (const QFileInfo &link : byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        ListedCounter c;
        c.link = ListedCounter::Link::Serial;
        c.port = link.absoluteFilePath();
        c.node = link.canonicalFilePath();
        c.holderPid = holderOf(c.node, Holding::OpenOrLocked, &c.holderName);
        list << c;
    }
}

// The process holding the kernel's lock (flock) on the file, as every
// program of ours does on the node it reads: /proc/locks lists it for anyone
// to see, with the locker's pid and the file as "MAJOR:MINOR:INODE" (the
// device numbers in hex).
qint64 lockHolder(const struct stat &file)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray wanted = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(qulonglong(file.st_ino));
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // "1: FLOCK  ADVISORY  WRITE 812 00:05:1234 0 EOF"
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 6 && f[1] == "FLOCK" && f[5] == wanted)
            return f[4].toLongLong();
    }
    return 0;
}

// A process other than this one with the file open, among those whose
// descriptors this user may read.
qint64 openedBy(const struct stat &file)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 number = pid.toLongLong(&numeric);
        if (!numeric || number == ::getpid())
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            struct stat open {};
            if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &open) == 0 && open.st_dev == file.st_dev
                && open.st_ino == file.st_ino)
                return number;
        }
    }
    return 0;
}

}  // namespace

QString ListedCounter::line() const
{
    QStringList fields;
    fields << (link == Link::Usb ? QStringLiteral("usb") : QStringLiteral("serial")) << port;
    if (link == Link::Usb)
        fields << (serialNumber.isEmpty() ? QStringLiteral("-") : serialNumber);
    fields << node;
    if (holderPid == 0)
        fields << QStringLiteral("free");
    else
        fields << QStringLiteral("held by %1 (%2)").arg(holderPid).arg(holderName);
    return fields.join(QLatin1Char(' '));
}

QList<ListedCounter> listCounters()
{
    QList<ListedCounter> list;
    addUsbCounters(list);
    addSerialAdapters(list);
    return list;
}

qint64 holderOf(const QString &node, Holding holding, QString *name)
{
    // The same file, whatever name it was opened by: device and inode.
    struct stat wanted {};
    if (::stat(QFile::encodeName(node).constData(), &wanted) != 0)
        return 0;
    qint64 pid = lockHolder(wanted);
    if (pid == 0 && holding == Holding::OpenOrLocked)
        pid = openedBy(wanted);
    if (pid != 0 && name) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        *name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
    }
    return pid;
}

}  // namespace recorder
