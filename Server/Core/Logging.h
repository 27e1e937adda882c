// The logging members every logging class declares, and the log statements that use them.
//
//     class PlayQueue
//     {
//         TAVR_DECLARE_LOGGING("pelloro.playQueue")
//     public:
//         void play() { TAVR_INFO("Playing %d items", count); }
//         static void reset() { TAVR_STATIC_WARNING("Reset of %s", name.c_str()); }
//     };
//
// A class that works for one job declares TAVR_DECLARE_LOGGING_OWN_TAG instead and defines
// `Logging::Tag tavr_getLoggingTag() const` itself. Both declaration macros leave the class's
// access at private. Formats are GLib printf formats; arguments are formatted only when a
// sink asks for the text.
#pragma once

#include "Server/Core/LoggingAdapter.h"
#include "Server/Core/LoggingCategory.h"
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/LoggingMessage.h"
#include "Server/Core/LoggingTag.h"
#include "Server/Foundation/SpinLock.h"

// The category is looked up once, under the class's own lock, so threads that log the class's
// first messages together still make a single look-up.
#define TAVR_DECLARE_LOGGING_OWN_TAG(categoryName)                                                           \
public:                                                                                                      \
    static ::Vantrell::Halvern::Logging::Category* tavr_getLoggingCategoryStatic()                           \
    {                                                                                                        \
        static ::Vantrell::Halvern::Logging::Category* category = nullptr;                                   \
        ::Vantrell::Foundation::SpinLock::ScopedLock tavr_guard(tavr_loggingCategorySpinLock);               \
        if (!category)                                                                                       \
            category = ::Vantrell::Halvern::Logging::CategoryManager::instance().getCategory(categoryName);  \
        return category;                                                                                     \
    }                                                                                                        \
    static ::Vantrell::Halvern::Logging::Tag tavr_getLoggingTagStatic()                                      \
    {                                                                                                        \
        return ::Vantrell::Halvern::Logging::Tag();                                                          \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    static inline ::Vantrell::Foundation::SpinLock tavr_loggingCategorySpinLock;

#define TAVR_DECLARE_LOGGING(categoryName)                                                                   \
    TAVR_DECLARE_LOGGING_OWN_TAG(categoryName)                                                               \
public:                                                                                                      \
    ::Vantrell::Halvern::Logging::Tag tavr_getLoggingTag() const                                             \
    {                                                                                                        \
        return ::Vantrell::Halvern::Logging::Tag();                                                          \
    }                                                                                                        \
                                                                                                             \
private:

// A statement in a member function: logs with this object and its tag.
#define TAVR_LOG_AT(priority, ...)                                                                           \
    ::Vantrell::Halvern::Logging::LoggingAdapter(*tavr_getLoggingCategoryStatic(),                           \
                                                 ::Vantrell::Halvern::Logging::Message::Priority(priority),  \
                                                 __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__, this,    \
                                                 tavr_getLoggingTag())(__VA_ARGS__)

// A statement in a static member function: no object, the class's static tag.
#define TAVR_STATIC_LOG_AT(priority, ...)                                                                    \
    ::Vantrell::Halvern::Logging::LoggingAdapter(*tavr_getLoggingCategoryStatic(),                           \
                                                 ::Vantrell::Halvern::Logging::Message::Priority(priority),  \
                                                 __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__, nullptr, \
                                                 tavr_getLoggingTagStatic())(__VA_ARGS__)

#define TAVR_ERROR(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_ERROR, __VA_ARGS__)
#define TAVR_WARNING(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_WARNING, __VA_ARGS__)
#define TAVR_FIXME(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_FIXME, __VA_ARGS__)
#define TAVR_INFO(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_INFO, __VA_ARGS__)
#define TAVR_DEBUG(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_DEBUG, __VA_ARGS__)
#define TAVR_LOG(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_LOG, __VA_ARGS__)
#define TAVR_TRACE(...) TAVR_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_TRACE, __VA_ARGS__)

#define TAVR_STATIC_ERROR(...) TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_ERROR, __VA_ARGS__)
#define TAVR_STATIC_WARNING(...)                                                                             \
    TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_WARNING, __VA_ARGS__)
#define TAVR_STATIC_FIXME(...) TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_FIXME, __VA_ARGS__)
#define TAVR_STATIC_INFO(...) TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_INFO, __VA_ARGS__)
#define TAVR_STATIC_DEBUG(...) TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_DEBUG, __VA_ARGS__)
#define TAVR_STATIC_LOG(...) TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_LOG, __VA_ARGS__)
#define TAVR_STATIC_TRACE(...) TAVR_STATIC_LOG_AT(::Vantrell::Halvern::Logging::Message::PRIORITY_TRACE, __VA_ARGS__)
