// Where the picture goes. A plot is often written into a shared folder, by
// root from a service, or over last night's plot: it is written under a name
// nobody can plant and renamed over the path, so that a symbolic link at the
// path is replaced, never written through, and a reader of the path sees the
// old picture or the new one, never half of one.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace plotter {

// data into path, whole or not at all: a file of its own beside path
// (mkstemp), synced and renamed over path. A plot that was there keeps its
// permissions; a new one gets the umask's. False with the reason in error.
bool replaceFile(const QString &path, const QByteArray &data, QString &error);

// Whether path is one of the inputs ("-" for standard input): the same file
// by device and inode, through links too, or the same canonical path.
bool isOneOf(const QString &path, const QStringList &inputs);

}  // namespace plotter
