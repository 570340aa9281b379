// The lines the shared window logs on "taravox.panel", collected while this
// lives; every other message goes on to the handler there was before.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace testcommon {

class PanelLog {
public:
    PanelLog()
    {
        current = this;
        QLoggingCategory::setFilterRules(QStringLiteral("taravox.panel.debug=true"));
        previous_ = qInstallMessageHandler(&PanelLog::handle);
    }
    ~PanelLog()
    {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        current = nullptr;
    }
    PanelLog(const PanelLog &) = delete;
    PanelLog &operator=(const PanelLog &) = delete;

    int count(const QString &start) const
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(start); }));
    }
    // What follows the start of each line that has it: "light = " gives the colours.
    QStringList values(const QString &start) const
    {
        QStringList found;
        for (const QString &line : lines)
            if (line.startsWith(start))
                found << line.mid(start.size());
        return found;
    }

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (qstrcmp(context.category, "taravox.panel") == 0)
            current->lines << message;
        else
            current->previous_(type, context, message);
    }
    static inline PanelLog *current = nullptr;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace testcommon
