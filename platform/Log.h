#pragma once
// The program's one logger. It is named after the executable and starts
// disabled; nothing in the program enables it. Every macro below tests the
// level first, so a disabled logger costs a single atomic load per call and
// never formats its arguments.
#include <spdlog/spdlog.h>

namespace tb::log {

spdlog::logger& Main();

inline bool Enabled() {
    return Main().should_log(spdlog::level::debug);
}

// Logs entry on construction and exit on destruction of a routine.
class Scope {
  public:
    explicit Scope(const char* name) : name_(Enabled() ? name : nullptr) {
        if (name_)
            Main().debug("Enter {}", name_);
    }
    ~Scope() {
        if (name_)
            Main().debug("Exit {}", name_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    const char* name_;
};

} // namespace tb::log

#define TB_LOG_CONCAT2(a, b) a##b
#define TB_LOG_CONCAT(a, b) TB_LOG_CONCAT2(a, b)
#define LOG_METHOD() ::tb::log::Scope TB_LOG_CONCAT(tbLogScope_, __LINE__)(__func__)
#define LOG_VALUE(label, value)                                                                    \
    do {                                                                                           \
        if (::tb::log::Enabled())                                                                  \
            ::tb::log::Main().debug("{} = {}", label, value);                                      \
    } while (0)
#define LOG_MESSAGE(...)                                                                           \
    do {                                                                                           \
        if (::tb::log::Enabled())                                                                  \
            ::tb::log::Main().debug(__VA_ARGS__);                                                  \
    } while (0)
#define LOG_ERROR(...)                                                                             \
    do {                                                                                           \
        if (::tb::log::Main().should_log(spdlog::level::err))                                      \
            ::tb::log::Main().error(__VA_ARGS__);                                                  \
    } while (0)
