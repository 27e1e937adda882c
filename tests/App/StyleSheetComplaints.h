// Collects Qt's messages while it lives (one at a time) and hands out those in which Qt says
// it could not parse a style sheet.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

class StyleSheetComplaints
{
public:
    StyleSheetComplaints()
        : _previous(qInstallMessageHandler(collect))
    {
    }

    ~StyleSheetComplaints()
    {
        qInstallMessageHandler(_previous);
        take();
    }

    // The complaints since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex());
        std::vector<std::string> found;
        for (const std::string& message : messages())
            if (message.find("Could not parse") != std::string::npos)
                found.push_back(message);
        messages().clear();
        return found;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }

    static std::vector<std::string>& messages() // guarded by mutex()
    {
        static std::vector<std::string> collected;
        return collected;
    }

    static void collect(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> guard(mutex());
        messages().push_back(text.toStdString());
    }

    QtMessageHandler _previous;
};

} // namespace PelloroTest
