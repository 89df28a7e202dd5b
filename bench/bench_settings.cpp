// Reading the settings file: the time and the memory above what the process
// held before, for files at the reader's limits and one far past its item
// limit. Each read runs in a child of its own, so that one file's peak does
// not hide the next one's.
#include "platform/SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A figure of /proc/self/status, in kB.
long StatusKb(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return std::stol(line.substr(std::strlen(name)));
    return 0;
}

struct Figures {
    double seconds = 0;
    long peakKb = 0; // above the memory held before the read
    int readOnly = 0;
};

Figures ReadInChild(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The high-water mark from here on.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        platform::SettingsFile file(QString::fromStdString(path));
        Figures f;
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.peakKb = StatusKb("VmHWM:") - before;
        f.readOnly = file.ReadOnly() ? 1 : 0;
        (void)!write(fds[1], &f, sizeof f);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    (void)!read(fds[0], &f, sizeof f);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::string value(platform::kMaxSettingsValueBytes, 'v');
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {{"long_values", "[S]\r\n"}, {"tiny_sections", ""}, {"million_sections", ""}};
    for (int i = 100000;
         cases[0].text.size() + value.size() + 12 < size_t(platform::kMaxSettingsFileBytes); ++i)
        cases[0].text += "K" + std::to_string(i) + "=" + value + "\r\n";
    for (size_t i = 0; i < platform::kMaxSettingsItems; ++i)
        cases[1].text += "[" + std::to_string(i) + "]\r\n";
    for (int i = 0; i < 1000000; ++i)
        cases[2].text += "[" + std::to_string(i) + "]\r\n";
    double worstRatio = 0;
    for (const Case& c : cases) {
        const std::string path = dir.filePath(QString::fromLatin1(c.name)).toStdString();
        std::ofstream(path, std::ios::binary) << c.text;
        const Figures f = ReadInChild(path);
        const double mb = double(c.text.size()) / (1 << 20);
        const double peakMb = double(f.peakKb) / 1024;
        const double ratio = peakMb / mb;
        if (!f.readOnly)
            worstRatio = std::max(worstRatio, ratio);
        std::printf("settings_read: file=%s size_mb=%.2f read_s=%.3f peak_mb=%.1f ratio=%.1f "
                    "refused=%d\n",
                    c.name, mb, f.seconds, peakMb, ratio, f.readOnly);
    }
    std::printf("settings: worst_ratio_of_files_read=%.1f\n", worstRatio);
    return 0;
}
