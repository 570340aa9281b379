// The fixture of the tests that run the real reader on the simulated serial
// counter: for each case a counter on a pseudo-terminal of its own and a
// folder of its own, both new, so that no case sees another's rows or files.
#pragma once

#include "serial_counter_sim.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class SerialCaseTest : public QObject {
    Q_OBJECT
protected:
    std::unique_ptr<serial_sim::SerialCounterSim> sim_;
    std::unique_ptr<QTemporaryDir> dir_;

    QString port() const { return QString::fromStdString(sim_->slavePath()); }
    QStringList serial() const { return {QStringLiteral("--serial"), port()}; }
    QString file(const QString &name) const { return dir_->filePath(name); }

protected Q_SLOTS:
    void init()
    {
        sim_ = std::make_unique<serial_sim::SerialCounterSim>();
        QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    void cleanup()
    {
        sim_.reset();
        dir_.reset();
    }
};
