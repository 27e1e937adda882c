// Catches what the program logs through the process-wide logging manager, so a test can check
// the lines a component writes. Header-only: include it only in suites that link `core`.
// One capturing sink is registered for the whole test program; each LogCapture sees the
// messages logged from its construction on, from any thread.
#pragma once

#include "Server/Core/LoggingCategory.h"
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/LoggingMessage.h"
#include "Server/Core/LoggingSink.h"

#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

struct CapturedMessage
{
    std::string category; // lower-case category name
    Vantrell::Halvern::Logging::Message message;
};

class LogCapture
{
public:
    LogCapture() : _start(sink().count()) {}

    // Messages logged since construction, oldest first; of one category when given.
    std::vector<CapturedMessage> messages(const std::string& category = std::string()) const
    {
        return sink().since(_start, category);
    }

    // Their texts only.
    std::vector<std::string> texts(const std::string& category = std::string()) const
    {
        std::vector<std::string> result;
        for (const CapturedMessage& captured : messages(category))
            result.push_back(captured.message.text().str());
        return result;
    }

    // Whether one of them is exactly this text.
    bool contains(const std::string& category, const std::string& text) const
    {
        for (const CapturedMessage& captured : messages(category))
            if (captured.message.text().str() == text)
                return true;
        return false;
    }

private:
    class Sink : public Vantrell::Halvern::Logging::Sink
    {
    public:
        void logMessage(const Vantrell::Halvern::Logging::Category& category,
                        const Vantrell::Halvern::Logging::Message& message) override
        {
            CapturedMessage captured{category.lowerName().str(), message};
            std::lock_guard<std::mutex> guard(_mutex);
            _messages.push_back(captured);
        }

        size_t count() const
        {
            std::lock_guard<std::mutex> guard(_mutex);
            return _messages.size();
        }

        std::vector<CapturedMessage> since(size_t start, const std::string& category) const
        {
            std::lock_guard<std::mutex> guard(_mutex);
            std::vector<CapturedMessage> result;
            for (size_t i = start; i < _messages.size(); ++i)
                if (category.empty() || _messages[i].category == category)
                    result.push_back(_messages[i]);
            return result;
        }

    private:
        mutable std::mutex _mutex; // guards _messages
        std::vector<CapturedMessage> _messages;
    };

    static Sink& sink()
    {
        // Registered once; the manager keeps it for the rest of the program.
        static Sink* instance = [] {
            Sink* created = new Sink();
            Vantrell::Halvern::Logging::CategoryManager::instance().registerSink(created);
            created->release();
            return created;
        }();
        return *instance;
    }

    // Registers the sink while the test program is still starting, before any test thread
    // logs: the manager's sink list is not meant to change under running loggers.
    static inline Sink& _registered = sink();

    size_t _start;
};

} // namespace PelloroTest
