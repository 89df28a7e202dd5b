#pragma once
// Writing and reading the small fixture files the platform tests make.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace tbtest {

// Writes the bytes to the path; returns the path.
inline QString WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    EXPECT_EQ(f.write(bytes), bytes.size()) << path.toStdString();
    return path;
}

// This process's resident memory by a field of /proc/self/status (VmHWM:
// the peak, VmRSS: now), in kB; -1 when not found.
inline qint64 MemoryKb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field)));
    return -1;
}

// Resets this process's peak resident memory (VmHWM) to what it holds now.
inline void ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

} // namespace tbtest
