#include "platform/Log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace tb::log {
namespace {

std::string ExecutableName() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return "tallowbrook";
    return exe.stem().string();
}

spdlog::logger* MakeLogger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* logger = new spdlog::logger(ExecutableName(), std::move(sink));
    logger->set_level(spdlog::level::off);
    return logger;
}

} // namespace

spdlog::logger& Main() {
    // Never destroyed: a detached thread (the scanner program's request
    // reader, a worker ending late) may still log while the program's
    // statics are torn down.
    static spdlog::logger* const logger = MakeLogger();
    return *logger;
}

} // namespace tb::log
