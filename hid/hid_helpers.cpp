/*
 * Turns raw system data into what the HID code works with: C strings and errno values into
 * QString, ID text into numbers, descriptor bytes into capabilities. Both descriptor readers, one
 * on a sysfs file and one on an open node, end in the same parse. An unreadable or unusable
 * descriptor gives an empty optional and a debug message.
 */
#include "hid_helpers.h"

#include "hid_device.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

namespace hid {

namespace {

// The kernel's own limit for a report descriptor.
constexpr std::size_t MaxDescriptorSize = HID_MAX_DESCRIPTOR_SIZE;

std::optional<HidCapabilities> capabilitiesFrom(std::span<const std::uint8_t> descriptor, const QString &where)
{
    const DescriptorParse parsed = parseReportDescriptor(descriptor);
    if (!parsed.capabilities)
        qCDebug(lcHid).noquote() << "unusable report descriptor from" << where << parsed.error.c_str();
    return parsed.capabilities;
}

}  // namespace

QString fromUtf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

std::optional<HidCapabilities> capabilitiesFromSysfs(const char *hidSyspath)
{
    const QString path = fromUtf8(hidSyspath) + QStringLiteral("/report_descriptor");
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qCDebug(lcHid).noquote() << "no report descriptor at" << path << errorText(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(MaxDescriptorSize);
    std::size_t have = 0;
    // A read may return fewer bytes than asked for, so this goes on until end of file, an error or
    // a full buffer. If nothing was read, the parser rejects the empty span.
    while (have < bytes.size()) {
        const ssize_t k = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        have += std::size_t(k);
    }
    ::close(fd);
    bytes.resize(have);
    return capabilitiesFrom(bytes, path);
}

std::optional<HidCapabilities> capabilitiesFromNode(int fd, const QString &devnode)
{
    int size = 0;
    // The upper bound keeps the span built below inside the fixed value array.
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || std::size_t(size) > MaxDescriptorSize) {
        qCDebug(lcHid).noquote() << "no report descriptor from" << devnode << errorText(errno);
        return std::nullopt;
    }
    hidraw_report_descriptor descriptor{};
    // HIDIOCGRDESC takes the number of bytes to copy from this field, so it must be set first.
    descriptor.size = __u32(size);
    if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) {
        qCDebug(lcHid).noquote() << "no report descriptor from" << devnode << errorText(errno);
        return std::nullopt;
    }
    return capabilitiesFrom(std::span(descriptor.value, std::size_t(size)), devnode);
}

bool parseHidId(const char *hidId, quint16 &vendor, quint16 &product)
{
    unsigned bus = 0, v = 0, p = 0;
    // All three fields must parse; otherwise vendor and product keep their old values.
    if (!hidId || std::sscanf(hidId, "%x:%x:%x", &bus, &v, &p) != 3)
        return false;
    vendor = quint16(v);
    product = quint16(p);
    return true;
}

}  // namespace hid
