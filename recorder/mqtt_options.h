// The command line's say on publishing to a broker: --mqtt URL and the
// options that go with it. The reader's parser takes them in; what they
// mean is decided here.
#pragma once

#include "settings.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <optional>

namespace recorder {

class MqttOptions {
public:
    MqttOptions();
    void addTo(QCommandLineParser &parser) const;
    // After a successful parse: the settings, none when --mqtt is absent, or
    // what was wrong in usageError.
    std::optional<mqtt::Settings> read(const QCommandLineParser &parser, QString &usageError) const;

private:
    QCommandLineOption url_, credentials_, caFile_, insecure_;
};

}  // namespace recorder
