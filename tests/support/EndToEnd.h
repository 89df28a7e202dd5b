// The end-to-end harness: the private archive the run command starts
// (Orthanc with its worklist plug-in, run by tools/local-archive on free
// loopback ports and stopped by its PID), the window fixture, the operator's
// keys and clicks, and what a stored instance holds.
#pragma once

#include "app/SelectPatientForm.h"
#include "tests/support/Peers.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QImage>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tbtest::e2e {

constexpr const char* kCallingAet = "TALLOWBROOK";

// The archive as the run command makes it, run by the script's "serve",
// which becomes Orthanc: this process owns it and stops it by its PID.
class Archive {
  public:
    Archive() = default;
    ~Archive() { Stop(); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Two tries, as a port found free may be taken before Orthanc binds it.
    // `extraArgs` go to the script's "serve" (for example a result limit).
    bool Start(const std::vector<std::string>& extraArgs = {});
    void Stop();
    // Starts it again on the same ports and data, after Stop.
    bool Restart();
    pid_t Pid() const { return pid_; }

    int Port() const { return port_; }
    int HttpPort() const { return httpPort_; }
    const std::string& Data() const { return data_.Path(); }
    std::string Log() const;

    // A GET (or a POST of `body`) to the web interface; "" with a test
    // failure if it does not succeed.
    std::string Rest(const std::string& path, const std::string& body = "",
                     const std::string& outputFile = "") const;

  private:
    bool Spawn();
    bool AnswersWithin(std::chrono::seconds limit);

    tbtest::TempDir data_;
    std::vector<std::string> extraArgs_;
    pid_t pid_ = 0;
    int port_ = 0;
    int httpPort_ = 0;
};

// A GET (or a POST of `body`) to an archive's web interface on 127.0.0.1:
// `httpPort`; "" with a test failure if it does not succeed.
std::string Rest(int httpPort, const std::string& path, const std::string& body = "",
                 const std::string& outputFile = "");

// A settings file with one worklist and one storage destination on `port`.
std::string Settings(int port);

void Type(QWidget* target, const QString& text);
void PressReturn(QWidget* target);
void ClickRow(QAbstractItemView* view, int row);

std::string Tag(DcmDataset& ds, const DcmTagKey& key);

struct StoredPage {
    std::string sopClass, patientId, patientName, studyUid, charset;
    int instance = 0;
    QImage image;
};

StoredPage ReadStored(const std::string& path);

// The window under test, its settings folder and current folder, and every
// message the operator would have seen.
class EndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    std::string Messages() const;

    tbtest::TempDir work_;
    tbtest::TempDir settings_;
    std::filesystem::path previousFolder_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
};

} // namespace tbtest::e2e
